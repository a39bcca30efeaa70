// hosttext-probe: reads one request a line from stdin, writes one answer a line.
//   lang N            set the native language
//   zen CH NEXT       HanToZenkaku: "<used> <unicode of result or 0>"
//   h2u HOST [LANG]   host character -> Unicode (hex, 0 = none)
//   u2h CP            Unicode -> host character (hex, 0 = none)
//   n2h NATIVE        QmCh6Getqm; h2n HOST: QmCh6Getnative
// Numbers are hexadecimal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "cxenv1a/hosttext.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    unsigned a = 0, b = 0;
    in >> std::hex >> a;
    const bool has_b = static_cast<bool>(in >> std::hex >> b);
    if (op == "lang") {
      CxenvSetNativeLanguage(static_cast<int>(a));
      std::printf("ok\n");
    } else if (op == "zen") {
      uint16_t r = 0;
      const int used = HanToZenkaku(static_cast<uint16_t>(a), static_cast<uint16_t>(b), &r);
      std::printf("%d %x\n", used, r ? CxHostCharToUnicode(r, 26) : 0);
    } else if (op == "h2u") {
      std::printf("%x\n", CxHostCharToUnicode(static_cast<uint16_t>(a), has_b ? static_cast<int>(b) : -1));
    } else if (op == "u2h") {
      std::printf("%x\n", CxHostCharFromUnicode(a));
    } else if (op == "n2h") {
      std::printf("%x\n", QmCh6Getqm(static_cast<uint16_t>(a)));
    } else if (op == "h2n") {
      std::printf("%x\n", QmCh6Getnative(static_cast<uint16_t>(a)));
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
