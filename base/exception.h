#pragma once
// The one exception type of the server: every failure is thrown as an `exception` that carries a
// fixed English message.

#include <exception>
#include <string>
#include <utility>

class exception : public std::exception {
  public:
    // The message is copied, so the text may live anywhere.
    explicit exception(const char* text) : message(text) {}
    explicit exception(std::string text) : message(std::move(text)) {}

    const char* what() const noexcept override { return message.c_str(); }

  private:
    std::string message;
};
