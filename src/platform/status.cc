/*
 * Each Code maps to a fixed prefix in front of the message; kOk ignores the message.
 */
#include "platform/status.h"

std::string Status::ToString() const {
  switch (code_) {
    case Code::kOk:
      return "OK";
    case Code::kInvalidArgument:
      return "Invalid argument: " + message_;
    case Code::kDatabase:
      return "Database error: " + message_;
    case Code::kNetwork:
      return "Network error: " + message_;
    case Code::kInternal:
      return "Internal error: " + message_;
    case Code::kBadAnswer:
      return "Bad answer: " + message_;
    case Code::kRefused:
      return "Refused: " + message_;
  }
  // Reached only for a code outside the listed enumerators, such as one made by a cast.
  return "Unknown status: " + message_;
}
