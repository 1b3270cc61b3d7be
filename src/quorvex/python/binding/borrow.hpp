#pragma once
// The borrow flag every instance carries. A method borrows its object shared
// (most classes) or exclusively (the query builders and runners); a conflicting
// borrow is refused at once, never waited for. Only touched under the
// interpreter lock, so a plain counter serves.

#include <cstdint>
#include <utility>

#include "quorvex/python/binding/errors.hpp"

namespace quorvex::py {

class BorrowFlag {
 public:
  // Shared borrow; fails while an exclusive borrow is held.
  bool try_borrow() noexcept {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  // Exclusive borrow; fails while any borrow is held.
  bool try_borrow_mut() noexcept {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release() noexcept { state_ = 0; }
  void release_shared() noexcept { --state_; }
  bool is_borrowed() const noexcept { return state_ != 0; }

 private:
  std::int64_t state_ = 0;  // -1 exclusive, otherwise the number of shared borrows
};

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// A shared borrow held for the scope; check ok() and raise nothing further
// when it is false (the RuntimeError is already set).
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag.try_borrow() ? &flag : nullptr) {
    if (flag_ == nullptr) raise_runtime_error(kAlreadyMutablyBorrowed);
  }
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// An exclusive borrow held for the scope; same protocol as SharedBorrow.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag.try_borrow_mut() ? &flag : nullptr) {
    if (flag_ == nullptr) raise_runtime_error(kAlreadyBorrowed);
  }
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace quorvex::py
