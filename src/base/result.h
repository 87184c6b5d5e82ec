#pragma once

// A value or an error: how the project reports failures. The error's text is for the log or the
// pilot and may be reworded freely; a caller that acts on a failure tells it apart by its kind.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// What sort of failure an error is, where a caller acts on it.
enum class ErrorKind {
    other,         // nothing a caller tells apart
    unauthorized,  // the service refused the pilot key
    replaced,      // a newer connection of the same account took over
    going_away,    // the service is stopping: worth another try at once, at another of its addresses
    too_large,     // over a size limit
    wrong_type,    // not of a type that is accepted
    not_yet,       // held a moment longer by something of ours that is letting go: worth another try soon
    too_often,     // over a rate: worth another try later
    no_room,       // the storage is full
    bad_setting,   // a setting stands in the way: trying again changes nothing until the settings do
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::other;
};

inline Error fail(std::string text, ErrorKind kind = ErrorKind::other) { return Error{std::move(text), kind}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return failure().text; }
    const Error& failure() const { return std::get<1>(v_); }
    ErrorKind kind() const { return failure().kind; }

private:
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_->text; }
    const Error& failure() const { return *error_; }
    ErrorKind kind() const { return error_->kind; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace corvane
