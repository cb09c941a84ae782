// Asynchronous methods: the work runs on the host's thread pool and a
// promise settles on the JavaScript thread. Bound methods return
// async_work(work) (binder_napi.h); a hand-written callback that must act
// when its work could not be queued calls detail::queue_task itself.
//
// `work` must not touch any JavaScript value; everything it needs is moved
// into it (shared handles, owned copies of the arguments). `convert` runs on
// the JavaScript thread and builds the resolved value.
#pragma once

#include <node_api.h>

#include <memory>
#include <optional>

#include "boundary/frame_napi.h"

namespace tavrin::boundary {

namespace detail {

class AsyncTaskBase {
 public:
  virtual ~AsyncTaskBase() = default;
  virtual void execute() = 0;
  virtual Expected<napi_value> complete(napi_env env) = 0;

  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
};

// Creates the promise and queues `task` (taking ownership); returns the
// promise or the failure of a host call.
Expected<napi_value> queue_task(napi_env env,
                                std::unique_ptr<AsyncTaskBase> task);

template <class Work, class Convert>
class AsyncTask final : public AsyncTaskBase {
 public:
  using R = typename decltype(std::declval<Work&>()())::value_type;

  AsyncTask(Work work, Convert convert)
      : work_(std::move(work)), convert_(std::move(convert)) {}

  void execute() override { result_.emplace(work_()); }

  Expected<napi_value> complete(napi_env env) override {
    if (!result_->is_ok()) return std::move(*result_).error();
    return convert_(env, std::move(*result_).value());
  }

 private:
  Work work_;
  Convert convert_;
  std::optional<Expected<R>> result_;
};

}  // namespace detail

}  // namespace tavrin::boundary
