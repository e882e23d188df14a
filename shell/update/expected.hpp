// A value or an error text: how the updater's steps report their failures.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelvo {

struct Failure {
  std::string message;
};

template <typename T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}
  Expected(Failure failure) : v_(std::move(failure)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Failure> v_;
};

struct Unit {};

}  // namespace kelvo
