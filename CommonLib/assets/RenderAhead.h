#pragma once
// Rendering an item ahead of its turn: a worker thread renders it into memory
// while the driver writes the items before it; the writer of the same form,
// called later on the driver's thread, then writes those bytes and records the
// same losses instead of rendering again. Output and log stay as without it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/OVDataStream.h"
#include "mime/ItemLosses.h"

namespace OrvaneMIMEEngineCommon {

// Which writer of an asset a rendering stands for.
enum class RenderForm : std::int32_t {
  None = 0,
  EMLMessage,  // IEmailAsset::WriteMIMEToDataStream
  MboxEntry,   // IEmailAsset::WriteMIME
  VCard,       // IContactAsset::WriteVCard with `option`
  ICalendar,   // ICalendarEventAsset / ITaskAsset::WriteICalendar without the reserved pointers
  NoteText,    // INoteAsset::WriteText
};

struct RenderRequest {
  RenderForm form = RenderForm::None;
  std::int32_t option = 0;
  bool operator==(const RenderRequest&) const = default;
};

// The bytes all renderings held at a time may take, shared by the workers: a
// rendering that would pass it stops and is left to its writer.
class RenderBudget {
 public:
  explicit RenderBudget(std::size_t bytes) : capacity_(bytes) {}
  bool Reserve(std::size_t bytes);
  void Release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// One asset's rendering made ahead. Render is called on a worker while nothing
// else reaches the asset; Serve on the driver's thread once Render returned.
class RenderAheadSlot {
 public:
  RenderAheadSlot() = default;
  RenderAheadSlot(const RenderAheadSlot&) = delete;
  RenderAheadSlot& operator=(const RenderAheadSlot&) = delete;
  ~RenderAheadSlot() { Drop(); }

  // Runs `render` into memory with `losses` as the writer would see them. False
  // (nothing kept) when the bytes would pass the budget; losses are as before.
  bool Render(const RenderRequest& request, ItemLosses& losses, RenderBudget& budget,
              const std::function<bool(std::ostream&)>& render);

  // When the slot holds a rendering of `request` made from the losses the
  // asset holds now: gives `write` the bytes (unless the rendering threw),
  // leaves the losses as the rendering left them, rethrows what it threw, and
  // answers its result (false also when `write` fails). Empty otherwise, and
  // the writer renders as without the slot. Either way the slot is emptied.
  std::optional<bool> Serve(const RenderRequest& request, ItemLosses& losses,
                            const std::function<bool(const std::string&)>& write);

 private:
  void Drop();

  struct Rendering {
    RenderRequest request;
    ItemLosses before;
    ItemLosses after;
    std::string bytes;
    bool result = false;
    std::exception_ptr error;
  };
  std::optional<Rendering> rendering_;
  RenderBudget* budget_ = nullptr;
  std::size_t reserved_ = 0;
};

}  // namespace OrvaneMIMEEngineCommon
