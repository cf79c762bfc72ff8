// Errors as values: a text, an optional wrapped cause and an identity, plus Result<T>.
// Used by every module; depends on the standard library only.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace telvora::platform {

// An Error is a cheap, copyable handle. Fixed errors that callers test for are created once with
// Sentinel and compared with Is, which follows the chain of wrapped causes.
class Error {
public:
    // A new error with its own identity.
    static Error New(std::string text);
    // A fixed error: define it once (as a constant) and compare with Is.
    static Error Sentinel(std::string text) { return New(std::move(text)); }
    // "prefix: cause text", keeping cause reachable for Is.
    static Error Wrap(std::string_view prefix, const Error& cause);
    // Same text as cause, but a distinct identity that still wraps cause.
    static Error WithText(std::string text, const Error& cause);

    const std::string& Text() const;
    const Error* Cause() const;
    // True when both handles denote the very same error value.
    bool SameAs(const Error& other) const { return node_ == other.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

struct Error::Node {
    std::string text;
    std::optional<Error> cause;
};

inline Error Error::New(std::string text) {
    return Error(std::make_shared<const Node>(Node{std::move(text), std::nullopt}));
}

inline Error Error::Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.Text().size());
    text.append(prefix).append(": ").append(cause.Text());
    return Error(std::make_shared<const Node>(Node{std::move(text), cause}));
}

inline Error Error::WithText(std::string text, const Error& cause) {
    return Error(std::make_shared<const Node>(Node{std::move(text), cause}));
}

inline const std::string& Error::Text() const { return node_->text; }

inline const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

// Reports whether err or any error it wraps is target.
inline bool Is(const Error& err, const Error& target) {
    for (const Error* current = &err; current != nullptr; current = current->Cause()) {
        if (current->SameAs(target)) {
            return true;
        }
    }
    return false;
}

inline Error Wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

// A value or an error. Construct implicitly from either; test with operator bool.
template <typename T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

public:
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(data_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(data_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(data_);
    }

private:
    std::variant<T, Error> data_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *error_;
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace telvora::platform
