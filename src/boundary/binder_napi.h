// The typed binder: a JavaScript-callable entry made from a plain C++
// callable. Each argument is read by the converter of its parameter's type
// (FromJs below), the result is finished by the writer of its type (ToJs),
// and the callback the host calls is generated at compile time: no
// std::function, no heap, nothing per call beyond the conversions.
//
// How to bind (registry_napi.h registers; each form is one line):
//
// A method: the class comes from a member pointer, or from the first
// parameter (`T&` or `T*`) of a function or captureless lambda.
//   .method<&Mapper::has_shadow>("hasShadowGeneration")
//   .method<[](Runtime& r, std::string_view job) {
//     return r.is_known(job);
//   }>("isRegistered")
// A getter: the same shapes.
//   .getter<&Mapper::size>("size")
// A static factory: a result of unique_ptr<T> (or a Result of one) becomes
// an instance of the class the factory was called on.
//   .static_method<[](Arg<read_config> c) { return Mapper::create(*c); }>(
//       "create")
// A building constructor: the same, attached to `this`.
//   .constructor<[](uint32_t v) { return std::make_unique<Probe>(v); }>()
// A constructor that refuses (instances come from factories only):
//   .constructor<refused_constructor<kMapperConstructorRefusal>>()
// A module function:
//   register_function<&opaque_id_set_to_ints>("opaqueIdSetToInts")
// An optional argument: std::optional<T> (undefined and null read as
// nullopt).
// A BigInt argument: BigIntWord (sign and low word) or BigIntValue (every
// word); a policy with its own messages is a reader:
// Arg<read_u64_strict<"negative text", "too wide text">>.
// Any other reader `Expected<T> f(napi_env, napi_value)`: Arg<f>, whose
// value is `*arg` (Path and WellFormedString are two of them).
// An engine-object argument: `Other&`, `const Other&` or `Other*` (the
// type-tagged recover of frame_napi.h).
// An async method: return async_work(work), where `work` owns what it
// needs and touches no JavaScript value; its result is finished as a
// method's would be, on the JavaScript thread, into a promise.
//   .method<[](Mapper& m, uint32_t ms) {
//     return async_work([mapper = m.mapper(), ms] { return mapper->run(ms); });
//   }>("maintain")
// A result object or another JavaScript form: a writer as the second
// template argument, `Expected<napi_value> w(napi_env, V)`, given the value
// once Status/Result/Expected are taken apart (a writer of V also writes an
// optional<V>, null when empty, and a vector<V>, as an Array):
//   .method<&Mapper::diagnostics, diagnostics_to_js>("diagnostics")
//   .method<&Runtime::door_count, js_number_from_u64>("doorCount")
//
// Order of failure, as in a hand-written callback: `this` is unwrapped
// first, then the arguments are read in order, and the first failure is the
// one thrown; the engine call runs only when all succeeded. A Status or
// Result error becomes GenericFailure with its message; an Expected error
// keeps its code. Results: void and Status give undefined; bool, numbers
// (u64 as a BigInt), strings, vectors (Arrays; bytes as a Buffer), optionals
// (null when empty) and napi_value as ToJs says. A callable taking
// (napi_env, napi_callback_info) is registered as it is: unusual shapes keep
// their hand-written callbacks.
#pragma once

#include <node_api.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "common/big_int.h"

namespace tavrin::boundary {

// ---- Arguments ----------------------------------------------------------

// FromJs<T>::read(env, value) -> Expected<S>, where S is T or something a
// parameter of type T is initialised from (TextArg for string_view).
template <class T>
struct FromJs {
  static_assert(sizeof(T) == 0,
                "no converter for this argument type: take a type FromJs "
                "knows, or an Arg<reader>");
};

namespace detail {
template <class T>
concept WrappedClass = requires {
  ClassTraits<T>::kJsName;
};
template <class T>
concept SelfReading = requires(napi_env env, napi_value value) {
  { T::from_js(env, value) } -> std::same_as<Expected<T>>;
};
template <class Reader>
using read_type = typename decltype(std::declval<Reader>()(
    std::declval<napi_env>(), std::declval<napi_value>()))::value_type;
}  // namespace detail

// An argument read by `Reader` (`Expected<T> f(napi_env, napi_value)`, or a
// captureless lambda): for shapes a C++ type alone does not choose (paths,
// keys, BigInt policies, option objects).
template <auto Reader>
struct Arg {
  using value_type = detail::read_type<decltype(Reader)>;
  value_type value;

  static Expected<Arg> from_js(napi_env env, napi_value v) {
    auto r = Reader(env, v);
    if (!r) return std::move(r).error();
    return Arg{std::move(r).value()};
  }
  value_type& operator*() { return value; }
  const value_type& operator*() const { return value; }
  value_type* operator->() { return &value; }
  const value_type* operator->() const { return &value; }
};

// A text as a template argument, for readers whose messages a binding
// names: Arg<read_u64_lenient<"BigInt must be non-negative">>.
template <size_t N>
struct FixedText {
  char text[N];
  constexpr FixedText(const char (&literal)[N]) {  // NOLINT: from a literal
    for (size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A u64 BigInt under a policy with its own messages (U64Strict,
// U64Lenient): a negative value fails with kNegative; a strict one also
// refuses 2^64 and above with kTooWide, a lenient one takes the low word.
template <FixedText kNegative, FixedText kTooWide>
Expected<uint64_t> read_u64_strict(napi_env env, napi_value value) {
  return U64Strict{kNegative.view(), kTooWide.view()}(env, value);
}
template <FixedText kNegative>
Expected<uint64_t> read_u64_lenient(napi_env env, napi_value value) {
  return U64Lenient{kNegative.view()}(env, value);
}

// A file-system path (no NUL byte; see path_napi.h).
using Path = Arg<read_path>;
// A text that becomes a key: a lone surrogate is refused.
using WellFormedString = Arg<read_well_formed_string>;

template <detail::SelfReading T>
struct FromJs<T> {
  static Expected<T> read(napi_env env, napi_value v) {
    return T::from_js(env, v);
  }
};

// The converter of a type by a reader `Expected<T> r(napi_env,
// napi_value)`: `template <> struct FromJs<T> : FromJsBy<r> {};` makes it
// the converter of every parameter of type T.
template <auto Reader>
struct FromJsBy {
  static auto read(napi_env env, napi_value v) { return Reader(env, v); }
};

template <>
struct FromJs<std::string> : FromJsBy<read_string> {};
// A string_view parameter borrows a TextArg held for the call: a short text
// is read with one host call and no allocation.
template <>
struct FromJs<std::string_view> : FromJsBy<read_text> {};
template <>
struct FromJs<uint32_t> : FromJsBy<read_u32> {};
template <>
struct FromJs<int64_t> : FromJsBy<read_i64> {};
template <>
struct FromJs<double> : FromJsBy<read_f64> {};
template <>
struct FromJs<bool> : FromJsBy<read_bool> {};
template <>
struct FromJs<BigIntWord> : FromJsBy<read_bigint_word> {};
template <>
struct FromJs<BigIntValue> : FromJsBy<read_bigint> {};
template <>
struct FromJs<BufferView> : FromJsBy<read_buffer> {};
template <>
struct FromJs<HeldBuffer> : FromJsBy<HeldBuffer::hold> {};

template <std::same_as<uint64_t> T>
struct FromJs<T> {
  static_assert(sizeof(T) == 0,
                "a u64 argument has more than one JavaScript form: take a "
                "BigIntWord, or an Arg<reader> of the policy it needs");
};

// The bytes of a Buffer, borrowed for the call.
template <>
struct FromJs<std::span<const uint8_t>> {
  static Expected<std::span<const uint8_t>> read(napi_env env, napi_value v) {
    auto r = read_buffer(env, v);
    if (!r) return std::move(r).error();
    return r->span();
  }
};

template <>
struct FromJs<napi_value> {
  static Expected<napi_value> read(napi_env, napi_value v) { return v; }
};

template <class T>
struct FromJs<std::vector<T>> {
  static auto read(napi_env env, napi_value v) {
    return read_array(env, v, FromJs<T>::read);
  }
};
// A span parameter over an Array's elements (not bytes: a Buffer, above),
// read into a vector.
template <class T>
struct FromJs<std::span<const T>> : FromJs<std::vector<T>> {};

template <class T>
struct FromJs<std::optional<T>> {
  static auto read(napi_env env, napi_value v) {
    using S = detail::read_type<decltype(&FromJs<T>::read)>;
    using R = Expected<std::optional<S>>;
    const napi_valuetype kind = kind_of(env, v);
    if (kind == napi_undefined || kind == napi_null)
      return R(std::optional<S>());
    auto r = FromJs<T>::read(env, v);
    if (!r) return R(std::move(r).error());
    return R(std::optional<S>(std::move(r).value()));
  }
};

// An engine object passed as an argument (shared access).
template <detail::WrappedClass T>
struct FromJs<T*> {
  static Expected<T*> read(napi_env env, napi_value v) {
    return recover_from_js<T>(env, v);
  }
};

// ---- Results ------------------------------------------------------------

// ToJs<T>::write(env, T&&) -> Expected<napi_value>.
template <class T>
struct ToJs {
  static_assert(sizeof(T) == 0,
                "no JavaScript form for this result type: name a writer in "
                "the registration");
};

// The JavaScript form of a type by a writer `Expected<napi_value>
// w(napi_env, T)`: `template <> struct ToJs<T> : ToJsBy<w> {};` (at the
// namespace scope of tavrin::boundary) makes it the form of every result of
// type T, and of optionals and vectors of T.
template <auto Writer>
struct ToJsBy {
  template <class V>
  static Expected<napi_value> write(napi_env env, V&& v) {
    return Writer(env, std::forward<V>(v));
  }
};

template <>
struct ToJs<bool> : ToJsBy<js_bool> {};
template <>
struct ToJs<uint32_t> : ToJsBy<js_u32> {};
template <>
struct ToJs<int32_t> : ToJsBy<js_i64> {};
template <>
struct ToJs<int64_t> : ToJsBy<js_i64> {};
template <>
struct ToJs<double> : ToJsBy<js_f64> {};
template <>
struct ToJs<uint64_t> : ToJsBy<js_bigint_u64> {};
template <>
struct ToJs<std::string> : ToJsBy<js_string> {};
template <>
struct ToJs<std::string_view> : ToJsBy<js_string> {};
template <>
struct ToJs<AsciiText> : ToJsBy<js_ascii_text> {};
template <>
struct ToJs<const char*> : ToJsBy<js_string> {};
template <>
struct ToJs<std::vector<std::string>> : ToJsBy<js_string_array> {};
template <>
struct ToJs<std::vector<double>> : ToJsBy<js_f64_array> {};
template <>
struct ToJs<std::vector<uint32_t>> : ToJsBy<js_u32_array> {};
template <>
struct ToJs<std::vector<uint64_t>> : ToJsBy<js_bigint_u64_array> {};

template <>
struct ToJs<Unit> {
  static Expected<napi_value> write(napi_env env, Unit) {
    return js_undefined(env);
  }
};
template <>
struct ToJs<napi_value> {
  static Expected<napi_value> write(napi_env, napi_value v) { return v; }
};
// Bytes become a Buffer that takes the vector's storage (a copy of one the
// callable still owns).
template <>
struct ToJs<std::vector<uint8_t>> {
  static Expected<napi_value> write(napi_env env, std::vector<uint8_t>&& v) {
    return js_buffer(env, std::move(v));
  }
  static Expected<napi_value> write(napi_env env,
                                    const std::vector<uint8_t>& v) {
    return js_buffer_copy(env, v.data(), v.size());
  }
};
template <>
struct ToJs<LargeBytes> {
  static Expected<napi_value> write(napi_env env, LargeBytes&& v) {
    return js_buffer(env, std::move(v));
  }
};
// A small fixed run of bytes (a UUID) becomes a new Buffer.
template <size_t N>
struct ToJs<std::array<uint8_t, N>> {
  static_assert(N <= kSmallBufferMax);
  static Expected<napi_value> write(napi_env env,
                                    const std::array<uint8_t, N>& v) {
    return js_small_buffer_copy(env, v.data(), N);
  }
};

// An engine object the callable made becomes an instance of its class (the
// result of an async method; a static factory's is made by the class it
// was called on).
template <detail::WrappedClass T>
struct ToJs<std::unique_ptr<T>> {
  static Expected<napi_value> write(napi_env env, std::unique_ptr<T> v) {
    return create_class_instance(env, std::move(v));
  }
};

namespace detail {
// v as an rvalue when V says it may be moved from.
template <class V, class U>
decltype(auto) forward_member(U& member) {
  if constexpr (std::is_lvalue_reference_v<V>)
    return static_cast<const U&>(member);
  else
    return std::move(member);
}
}  // namespace detail

template <class T>
struct ToJs<std::optional<T>> {
  template <class V>
  static Expected<napi_value> write(napi_env env, V&& v) {
    if (!v) return js_null(env);
    return ToJs<T>::write(env, detail::forward_member<V>(*v));
  }
};
template <class T>
struct ToJs<std::vector<T>> {
  template <class V>
  static Expected<napi_value> write(napi_env env, V&& v) {
    return js_array(env, v.size(), [&](size_t i) {
      return ToJs<T>::write(env, detail::forward_member<V>(v[i]));
    });
  }
};

// The result of an async method: `work` runs on the host's thread pool.
template <class Work>
struct AsyncWork {
  Work work;
};
template <class Work>
AsyncWork<Work> async_work(Work work) {
  return {std::move(work)};
}

// The writer used when a registration names none.
struct DefaultWrite {};

// ---- The generated callback ---------------------------------------------

enum class BoundKind { kFunction, kMethod, kStaticMethod, kConstructor };

namespace detail {

template <class... A>
struct Types {};

// The result and parameters of a callable. A lambda or function object:
// its call operator's, without the class.
template <class F>
struct Signature {
  using Result = typename Signature<decltype(&F::operator())>::Result;
  using Params = typename Signature<decltype(&F::operator())>::Params;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = Types<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> {
  using Result = R;
  using Params = Types<A...>;
  using Class = C;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (C::*)(A...)> {};

template <class F>
concept RawCallback = std::is_convertible_v<F, napi_callback>;

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
template <class T>
struct IsAsync : std::false_type {};
template <class W>
struct IsAsync<AsyncWork<W>> : std::true_type {};
template <class T>
struct OwnedInstance : std::false_type {};
template <WrappedClass T>
struct OwnedInstance<std::unique_ptr<T>> : std::true_type {
  using Class = T;
};

// The key a parameter's converter is chosen by: the type without reference
// and cv, an engine object by its pointer.
template <class P, bool = WrappedClass<std::remove_cvref_t<P>>>
struct Param {
  using Key = std::remove_cvref_t<P>;
  template <class S>
  static S&& pass(S& stored) {
    return std::move(stored);
  }
};
template <class P>
struct Param<P, true> {
  static_assert(std::is_lvalue_reference_v<P>,
                "take an engine object by reference or pointer");
  using Key = std::remove_cvref_t<P>*;
  template <class T>
  static P pass(T* stored) {
    return *stored;
  }
};

inline napi_value raise(napi_env env, const BoundaryError& error) {
  throw_boundary_error(env, error);
  return nullptr;
}

inline napi_value deliver(napi_env env, Expected<napi_value> r) {
  return r ? *r : raise(env, r.error());
}

template <class E>
BoundaryError error_of(E&& error) {
  using D = std::remove_cvref_t<E>;
  if constexpr (std::is_same_v<D, BoundaryError>)
    return std::forward<E>(error);
  else if constexpr (std::is_same_v<D, Status>)
    return BoundaryError::from_status(error);
  else
    return BoundaryError::generic(std::string(error.message()));
}

// A result as Expected<V>: Status gives Unit, Result its value.
template <class R>
auto to_expected(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, Status>) {
    using X = Expected<Unit>;
    return r.is_ok() ? X(Unit{}) : X(BoundaryError::from_status(r));
  } else if constexpr (IsResult<D>::value) {
    using X = Expected<typename D::value_type>;
    if (!r) return X(error_of(std::forward<R>(r).error()));
    return X(std::forward<R>(r).value());
  } else {
    return Expected<D>(std::forward<R>(r));
  }
}

// The JavaScript form of a value once Status and Result are taken apart.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The JavaScript form of a value once Status and Result are taken apart: by
// its ToJs, or by `Write`, which also writes optionals (null when empty)
// and vectors (Arrays) of what it takes.
template <auto Write, class V>
Expected<napi_value> write_value(napi_env env, V&& v) {
  using D = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(Write)>,
                               DefaultWrite>) {
    return ToJs<D>::write(env, std::forward<V>(v));
  } else if constexpr (std::is_invocable_v<const decltype(Write)&, napi_env,
                                           V&&>) {
    return Write(env, std::forward<V>(v));
  } else if constexpr (IsOptional<D>::value) {
    if (!v) return js_null(env);
    return write_value<Write>(env, forward_member<V>(*v));
  } else {
    static_assert(IsVector<D>::value, "the writer does not take this result");
    return js_array(env, v.size(), [&](size_t i) {
      return write_value<Write>(env, forward_member<V>(v[i]));
    });
  }
}

// What the callback of kind K was called with.
struct Frame {
  napi_env env;
  napi_value self;
  void* data;  // a static method's JavaScript name
};

template <auto Write, BoundKind K, class V>
napi_value deliver_value(const Frame& f, V&& v) {
  using D = std::remove_cvref_t<V>;
  if constexpr (IsAsync<D>::value) {
    auto work = [w = std::move(v.work)]() mutable {
      if constexpr (std::is_void_v<decltype(w())>) {
        w();
        return Expected<Unit>(Unit{});
      } else {
        return to_expected(w());
      }
    };
    auto convert = [](napi_env env, auto value) {
      return write_value<Write>(env, std::move(value));
    };
    return deliver(
        f.env,
        queue_task(
            f.env,
            std::make_unique<AsyncTask<decltype(work), decltype(convert)>>(
                std::move(work), std::move(convert))));
  } else if constexpr (K == BoundKind::kConstructor) {
    static_assert(OwnedInstance<D>::value,
                  "a constructor gives a unique_ptr of a declared class");
    using T = typename OwnedInstance<D>::Class;
    napi_status st = attach_native(f.env, f.self, v.get(), destroy_native<T>,
                                   type_tag_of<T>());
    if (st != napi_ok)
      return raise(f.env, BoundaryError::from(
                              st, "Failed to initialize class `constructor`"));
    v.release();
    return f.self;
  } else if constexpr (OwnedInstance<D>::value &&
                       std::is_same_v<std::remove_cv_t<decltype(Write)>,
                                      DefaultWrite>) {
    if constexpr (K == BoundKind::kStaticMethod) {
      return deliver(f.env, wrap_in_new_instance(
                                f.env, f.self, static_cast<const char*>(f.data),
                                std::move(v)));
    } else {
      return deliver(f.env, create_class_instance(f.env, std::move(v)));
    }
  } else {
    return deliver(f.env, write_value<Write>(f.env, std::forward<V>(v)));
  }
}

template <auto Write, BoundKind K, class R>
napi_value finish(const Frame& f, R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, Status>) {
    if (!r.is_ok()) return raise(f.env, BoundaryError::from_status(r));
    return deliver(f.env, js_undefined(f.env));
  } else if constexpr (IsResult<D>::value) {
    if (!r) return raise(f.env, error_of(std::forward<R>(r).error()));
    return deliver_value<Write, K>(f, std::forward<R>(r).value());
  } else {
    return deliver_value<Write, K>(f, std::forward<R>(r));
  }
}

template <auto F, auto Write, BoundKind K, class Receiver, bool kSelfPointer,
          class... A>
struct Invoker {
  static constexpr size_t kArgs = sizeof...(A);
  using Args = std::array<napi_value, kArgs == 0 ? 1 : kArgs>;

  template <class... Done>
  static decltype(auto) apply([[maybe_unused]] Receiver* self, Done&&... done) {
    if constexpr (std::is_void_v<Receiver>)
      return F(std::forward<Done>(done)...);
    else if constexpr (std::is_member_function_pointer_v<decltype(F)>)
      return (self->*F)(std::forward<Done>(done)...);
    else if constexpr (kSelfPointer)
      return F(self, std::forward<Done>(done)...);
    else
      return F(*self, std::forward<Done>(done)...);
  }

  template <class... Done>
  static napi_value call(const Frame& f, Receiver* self, Done&&... done) {
    using R = decltype(apply(self, std::forward<Done>(done)...));
    if constexpr (std::is_void_v<R>) {
      apply(self, std::forward<Done>(done)...);
      return deliver(f.env, js_undefined(f.env));
    } else {
      return finish<Write, K>(f, apply(self, std::forward<Done>(done)...));
    }
  }

  // Reads argument I, then the rest; the first failure is thrown.
  template <size_t I, class... Done>
  static napi_value step(const Frame& f, const Args& args, Receiver* self,
                         Done&&... done) {
    if constexpr (I == kArgs) {
      return call(f, self, std::forward<Done>(done)...);
    } else {
      using P = std::tuple_element_t<I, std::tuple<A...>>;
      auto r = FromJs<typename Param<P>::Key>::read(f.env, args[I]);
      if (!r) return raise(f.env, r.error());
      return step<I + 1>(f, args, self, std::forward<Done>(done)...,
                         Param<P>::pass(*r));
    }
  }

  static napi_value run(napi_env env, napi_callback_info info) {
    Args args;
    size_t argc = kArgs;
    Frame f{env, nullptr, nullptr};
    napi_status st = napi_get_cb_info(
        env, info, &argc, kArgs ? args.data() : nullptr, &f.self, &f.data);
    if (st != napi_ok)
      return raise(env, BoundaryError::from(
                            st, "Failed to initialize napi function call."));
    if constexpr (std::is_void_v<Receiver>) {
      return step<0>(f, args, nullptr);
    } else {
      auto self = unwrap_from_js<Receiver>(env, f.self);
      if (!self) return raise(env, self.error());
      return step<0>(f, args, *self);
    }
  }
};

// The Invoker of F bound as kind K: a method's receiver is the class of a
// member pointer, or the first parameter of any other callable.
template <auto F, auto Write, BoundKind K, class Params,
          bool kMember = std::is_member_function_pointer_v<decltype(F)>,
          bool kMethod = K == BoundKind::kMethod>
struct Select;
template <auto F, auto Write, BoundKind K, class... A>
struct Select<F, Write, K, Types<A...>, false, false> {
  using type = Invoker<F, Write, K, void, false, A...>;
};
template <auto F, auto Write, BoundKind K, class... A>
struct Select<F, Write, K, Types<A...>, true, false> {
  static_assert(K == BoundKind::kMethod,
                "only a method or getter is bound from a member pointer");
};
template <auto F, auto Write, BoundKind K, class... A>
struct Select<F, Write, K, Types<A...>, true, true> {
  using type =
      Invoker<F, Write, K, typename Signature<decltype(F)>::Class, false, A...>;
};
template <auto F, auto Write, BoundKind K, class Self, class... A>
struct Select<F, Write, K, Types<Self, A...>, false, true> {
  static constexpr bool kPointer = std::is_pointer_v<Self>;
  using Receiver =
      std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<Self>>>;
  static_assert(WrappedClass<Receiver> &&
                    (kPointer || std::is_lvalue_reference_v<Self>),
                "a method's first parameter is its receiver: T& or T*");
  using type = Invoker<F, Write, K, Receiver, kPointer, A...>;
};

}  // namespace detail

// The callback the host calls for F bound as kind K; a raw callback
// (napi_env, napi_callback_info) is returned as it is.
template <auto F, auto Write, BoundKind K>
constexpr napi_callback bound_callback() {
  if constexpr (detail::RawCallback<decltype(F)>) {
    return static_cast<napi_callback>(F);
  } else {
    using Sig = detail::Signature<std::remove_cv_t<decltype(F)>>;
    return &detail::Select<F, Write, K, typename Sig::Params>::type::run;
  }
}

}  // namespace tavrin::boundary
