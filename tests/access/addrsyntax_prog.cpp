// Runs the address-syntax operations on values read from stdin, one per line
// as "OP HEX", and answers one line each, so a test can hold them against
// python's own address parser.
//   E HEX  ->  HEX(address) HEX(display) HEX(route host)
//   Q HEX  ->  HEX(quoted local part) or "NOFIT"
//   U HEX  ->  REMOVED HEX(unquoted text)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "access/addrsyntax.h"

namespace {

std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const char* s) {
  std::string out;
  char b[3];
  for (; *s; ++s) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*s));
    out += b;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string op = line.substr(0, 1);
    const std::string value = from_hex(line.size() > 2 ? line.substr(2) : "");
    if (op == "E") {
      char address[ADDR_TEXT_ROOM], display[ADDR_TEXT_ROOM], host[ADDR_HOST_MAX + 1];
      ExtractAddress(value.c_str(), address, display);
      RouteHost(value.c_str(), host);
      std::printf("%s %s %s\n", to_hex(address).c_str(), to_hex(display).c_str(), to_hex(host).c_str());
    } else if (op == "Q") {
      char out[ADDR_TEXT_ROOM];
      if (QuoteLocalPart(value.c_str(), out))
        std::printf("NOFIT\n");
      else
        std::printf("%s\n", to_hex(out).c_str());
    } else if (op == "U") {
      std::string text = value;
      const int removed = UnquoteAddress(text.data());
      std::printf("%d %s\n", removed, to_hex(text.c_str()).c_str());
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
