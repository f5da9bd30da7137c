#include "assets/RenderAhead.h"

#include <algorithm>
#include <ostream>
#include <streambuf>

#include "core/RewindableOutput.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Appends to a string whose capacity is taken from the budget before it grows;
// a write the budget cannot take fails the stream and marks the buffer over.
// It can take back what it was given, so a writer streams into it and starts
// over when a part fails, instead of holding the text once more.
class BudgetedStringBuffer : public RewindableOutput {
 public:
  BudgetedStringBuffer(std::string& out, RenderBudget& budget) : out_(out), budget_(budget) {}

  bool over() const { return over_; }
  std::size_t reserved() const { return reserved_; }

  bool CanRewind() const override { return !over_; }
  bool Rewind() override {
    out_.clear();
    return !over_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (!Grow(1)) return traits_type::eof();
    out_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    if (!Grow(static_cast<std::size_t>(n))) return 0;
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  bool Grow(std::size_t more) {
    if (over_) return false;
    const std::size_t need = out_.size() + more;
    if (need <= reserved_) return true;
    // Grows by half at least, so a large item reserves a few times, not per write.
    const std::size_t step = std::max({need - reserved_, reserved_ / 2, std::size_t{64} << 10});
    if (!budget_.Reserve(step)) {
      over_ = true;
      return false;
    }
    reserved_ += step;
    out_.reserve(reserved_);
    return true;
  }

  std::string& out_;
  RenderBudget& budget_;
  std::size_t reserved_ = 0;
  bool over_ = false;
};

}  // namespace

bool RenderBudget::Reserve(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ || used > capacity_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool RenderAheadSlot::Render(const RenderRequest& request, ItemLosses& losses, RenderBudget& budget,
                             const std::function<bool(std::ostream&)>& render) {
  Drop();
  Rendering rendering;
  rendering.request = request;
  rendering.before = losses;
  BudgetedStringBuffer buffer(rendering.bytes, budget);
  {
    RewindableStream out(buffer);
    try {
      rendering.result = render(out);
      out.flush();
      rendering.result = rendering.result && out.good();
    } catch (...) {
      rendering.error = std::current_exception();
    }
  }
  if (buffer.over()) {
    // Too large to hold: its writer renders it, from the losses it had.
    budget.Release(buffer.reserved());
    losses = std::move(rendering.before);
    return false;
  }
  rendering.after = std::exchange(losses, rendering.before);
  rendering_ = std::move(rendering);
  budget_ = &budget;
  reserved_ = buffer.reserved();
  return true;
}

std::optional<bool> RenderAheadSlot::Serve(const RenderRequest& request, ItemLosses& losses,
                                           const std::function<bool(const std::string&)>& write) {
  if (!rendering_) return std::nullopt;
  if (rendering_->request != request || !(rendering_->before == losses)) {
    Drop();
    return std::nullopt;
  }
  losses = std::move(rendering_->after);
  if (const std::exception_ptr error = rendering_->error) {
    Drop();
    std::rethrow_exception(error);
  }
  const bool written = write(rendering_->bytes);
  const bool result = rendering_->result;
  Drop();
  return result && written;
}

void RenderAheadSlot::Drop() {
  rendering_.reset();
  if (budget_) budget_->Release(reserved_);
  budget_ = nullptr;
  reserved_ = 0;
}

}  // namespace OrvaneMIMEEngineCommon
