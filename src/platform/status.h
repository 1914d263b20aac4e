// Status: the outcome of a fallible call at a layer's boundary (a database
// statement, an HTTP request, a node command): ok, or a kind and a message
// naming what failed and why ("insert into realtime_list: Table 'x' doesn't
// exist [1146]"). Callers test ok() or code() and choose their own console
// and log texts; the message is for reports and tests.
//
// Thread safety: a value type; distinct objects may be used from any thread.
// Lifetime: owns its message.
#ifndef DAVORUV_PLATFORM_STATUS_H_
#define DAVORUV_PLATFORM_STATUS_H_

#include <string>
#include <utility>

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kInvalidArgument, kDatabase, kNetwork, kInternal, kBadAnswer, kRefused };

  // Ok.
  Status() = default;

  static Status Ok() { return Status(); }
  // The call was given something it cannot work with; nothing was sent.
  static Status InvalidArgument(std::string message) {
    return Status(Code::kInvalidArgument, std::move(message));
  }
  // The database refused a statement or could not be reached.
  static Status Database(std::string message) {
    return Status(Code::kDatabase, std::move(message));
  }
  // A peer could not be reached, or its answer could not be received.
  static Status Network(std::string message) {
    return Status(Code::kNetwork, std::move(message));
  }
  // A peer's answer arrived but cannot be read (not the format asked for,
  // a required field absent).
  static Status BadAnswer(std::string message) {
    return Status(Code::kBadAnswer, std::move(message));
  }
  // A peer read the request and said no (its answer names why).
  static Status Refused(std::string message) { return Status(Code::kRefused, std::move(message)); }

  // A library or the system could not set the call up (no memory, no
  // handle); nothing was sent.
  static Status Internal(std::string message) {
    return Status(Code::kInternal, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Empty when ok.
  const std::string& message() const { return message_; }
  // The same failure with what the caller was doing in front of its
  // message ("insert into x: <message>"); ok stays ok.
  Status Within(const std::string& context) const {
    return ok() ? Status() : Status(code_, context + ": " + message_);
  }
  // "OK", or the kind and the message: "Database error: <message>".
  std::string ToString() const;

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

#endif  // DAVORUV_PLATFORM_STATUS_H_
