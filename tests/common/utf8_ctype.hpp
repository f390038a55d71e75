#pragma once

// Sets the C library's character set to UTF-8 for the life of the object.
// On POSIX libcurl converts an internationalised host name from that
// character set (a program that never calls setlocale has ASCII only); on
// Windows it converts UTF-8 itself.

#include <clocale>
#include <string>

namespace orv_test {

class Utf8Ctype {
 public:
  Utf8Ctype() : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  }
  ~Utf8Ctype() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  Utf8Ctype(const Utf8Ctype&) = delete;
  Utf8Ctype& operator=(const Utf8Ctype&) = delete;

  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

}  // namespace orv_test
