// SPDX-License-Identifier: MIT
#include "start_thread.h"

#include "text.h"

namespace vellaro {
namespace {

// Zero, each thread's initial value, lets StartThread go ahead.
thread_local int refusedWith = 0;

}  // namespace

namespace internal {

int RefusedThreadError() {
  return refusedWith;
}

Error ThreadError(int err) {
  return Error{"thread: " + ErrnoText(err)};
}

}  // namespace internal

ScopedThreadRefusal::ScopedThreadRefusal(int err) : saved_(refusedWith) {
  refusedWith = err;
}

// Restores the previous value, not zero, so scopes nest: after an inner EAGAIN ends, an outer
// ENOMEM applies again.
ScopedThreadRefusal::~ScopedThreadRefusal() {
  refusedWith = saved_;
}

}  // namespace vellaro
