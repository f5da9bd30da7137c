#pragma once
// The read-only files held open by path, and which of them give their descriptors back first.
#include <cstddef>
#include <cstdint>

namespace pstdb {

class file;

struct file_holding {
  // The bytes at the start of a file compared when it is opened again.
  static constexpr std::size_t head_bytes = 4096;

  // A file just opened by its path: held from now on, and the files beyond the number the
  // descriptor limit leaves room for give theirs back.
  static void enroll(file* f);
  static void withdraw(file* f);
  // A file opened again (it holds its use lock alone).
  static void opened(file* f);
  // What stamps a read's time: raised by every open.
  static std::uint64_t now();
  // Gives back the descriptors of up to `count` files no thread reads, but `except`'s, those
  // furthest from being read next first: how many it gave back. Takes the holding's lock.
  static std::size_t let_go(std::size_t count, const file* except);

 private:
  static std::size_t let_go_locked(std::size_t count, const file* except);
  static void keep_to_budget(const file* except);
};

}  // namespace pstdb
