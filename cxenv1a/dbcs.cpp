// The double-byte arithmetic. Every result is exact and the two directions
// are inverse on every valid code; byte results are taken modulo 256.
#include "cxenv1a/dbcs.h"

namespace {

uint16_t dbcs_pair(unsigned hi, unsigned lo) { return static_cast<uint16_t>(((hi & 0xFF) << 8) | (lo & 0xFF)); }

}  // namespace

// The lead ranges differ by type: 0xB1 is a lead for simplified, traditional and Korean text but a
// single-byte katakana in Japanese, which is why the Japanese test has two ranges.
int CxDbcsIsLead(uint8_t b, int type) {
  switch (type) {
    case CX_DBCS_SIMPLIFIED:
    case CX_DBCS_TRADITIONAL:
      return b >= 0x81 && b <= 0xFE;
    case CX_DBCS_JAPANESE:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case CX_DBCS_KOREAN:
      return b >= 0xA1 && b <= 0xFE;
    default:
      return 0;
  }
}

int CxDbcsIsTrail(uint8_t b, int type) {
  switch (type) {
    case CX_DBCS_SIMPLIFIED:
    case CX_DBCS_KOREAN:
      return b >= 0xA1 && b <= 0xFE;
    case CX_DBCS_TRADITIONAL:
      return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
    case CX_DBCS_JAPANESE:
      return b >= 0x40 && b <= 0xFC && b != 0x7F;
    default:
      return 0;
  }
}

// Renumbers the native pairs so that the gaps between valid bytes disappear, then splits the
// number into two host bytes. A result of 0 means that the input has no host code.
uint16_t CxDbcsNativeToHost(uint16_t native, int type) {
  const unsigned l = native >> 8;
  const unsigned t = native & 0xFF;
  switch (type) {
    case CX_DBCS_SIMPLIFIED: {
      if (l < 0x81 || l > 0xFE || t < 0xA1 || t > 0xFE) return 0;
      const unsigned c = t - 0xA1;
      if (l >= 0xA1) {
        // Dividing by 255 keeps the second host byte at 0xFE or below. For 0xB0A1, n is 94 * 15 +
        // 0 = 1410, or 5 * 255 + 135, giving 0x8787.
        const unsigned n = 94 * (l - 0xA1) + c;
        return dbcs_pair(n / 255 + 0x82, n % 255);
      }
      // The 32 leads below 0xA1 go to a block of their own, 64 codes per host lead with second
      // bytes 0xBC to 0xFB.
      const unsigned n = 94 * (l - 0x81) + c;
      return dbcs_pair(n / 64 + 0x2B, n % 64 + 0xBC);
    }
    case CX_DBCS_TRADITIONAL: {
      if (l < 0x81 || l > 0xFE) return 0;
      // c closes the gap between the two trail ranges: 0x7E gives 62 and 0xA1 gives 63, so each
      // lead has 157 trails.
      unsigned c;
      if (t >= 0x40 && t <= 0x7E)
        c = t - 0x40;
      else if (t >= 0xA1 && t <= 0xFE)
        c = t - 0x62;
      else
        return 0;
      if (l >= 0xA1) {
        const unsigned n = 157 * (l - 0xA1) + c;
        return dbcs_pair(n / 255 + 0xA5, n % 255);
      }
      const unsigned n = 157 * (l - 0x81) + c;
      return dbcs_pair(n / 64 + 0x2B, n % 64 + 0xBC);
    }
    case CX_DBCS_JAPANESE: {
      // A single byte, passed with a zero lead: 0xA1 to 0xDF becomes 0x0B00 to 0x0B3E.
      if (l == 0 && t >= 0xA1 && t <= 0xDF) return static_cast<uint16_t>(native + 0x0A5F);
      const bool lead_ok = (l >= 0x81 && l <= 0x9F) || (l >= 0xE0 && l <= 0xFC);
      if (!lead_ok || t < 0x40 || t > 0xFC || t == 0x7F) return 0;
      const unsigned c = t < 0x7F ? t - 0x40 : t - 0x41;
      if (l <= 0x9F) return dbcs_pair(l - 0x5D, c);
      if (l <= 0xEF) return dbcs_pair(l - 0x9D, c);
      // These second bytes start at 0xBC, just above the largest c of 0xBB, so the codes cannot
      // collide with those of the lower leads although the host leads overlap.
      const unsigned n = 188 * (l - 0xF0) + c;
      return dbcs_pair(n / 64 + 0x2B, n % 64 + 0xBC);
    }
    case CX_DBCS_KOREAN: {
      if (l < 0xA1 || l > 0xFE || t < 0xA1 || t > 0xFE) return 0;
      const unsigned r = l - 0xA1;
      const unsigned c = t - 0xA1;
      // Two native rows share a host lead, the odd one starting at 0x5E: 0xB0A1 has r = 15 and c =
      // 0, giving 0x5A5E.
      return dbcs_pair(r / 2 + 0x53, (r % 2) ? c + 0x5E : c);
    }
    default:
      return 0;
  }
}

uint16_t CxDbcsHostToNative(uint16_t host, int type) {
  const unsigned h = host >> 8;
  const unsigned w = host & 0xFF;
  auto trail_sjis = [](unsigned v) { return v >= 0x7F ? v + 1 : v; };
  switch (type) {
    case CX_DBCS_JAPANESE: {
      if (h == 0x0B) return w <= 0x3E ? static_cast<uint16_t>(w + 0xA1) : 0;
      if (h < 0x24 || h > 0x81) return 0;
      if (h <= 0x52 && w <= 0xBB) {
        unsigned lead = h + 0x5D;
        // 0x43 + 0x5D is 0xA0, which the added 0x40 lifts to 0xE0, past the single-byte range.
        if (lead > 0x9F) lead += 0x40;
        return dbcs_pair(lead, trail_sjis(w + 0x40));
      }
      if (w < 0xBC || w > 0xFB || h < 0x2B) return 0;
      const unsigned n = 64 * (h - 0x2B) + (w - 0xBC);
      const unsigned lead = n / 188 + 0xF0;
      if (lead > 0xFC) return 0;
      return dbcs_pair(lead, trail_sjis(n % 188 + 0x40));
    }
    case CX_DBCS_KOREAN: {
      if (h < 0x53 || h > 0x81 || w > 0xBB) return 0;
      unsigned lead = 2 * (h - 0x53) + 0xA1;
      unsigned c = w;
      // Undoes the row sharing: 0x5A5E starts with lead 0xAF, then moves on to 0xB0 with c = 0.
      if (c >= 0x5E) {
        lead += 1;
        c -= 0x5E;
      }
      return dbcs_pair(lead, c + 0xA1);
    }
    case CX_DBCS_TRADITIONAL: {
      unsigned lead, c;
      if (h >= 0xA5 && h <= 0xDF) {
        // A remainder of a division by 255 is at most 0xFE, so no native pair maps here.
        if (w == 0xFF) return 0;
        const unsigned m = 255 * (h - 0xA5) + w;
        lead = m / 157 + 0xA1;
        c = m % 157;
      } else if (h >= 0x2B && h <= 0x81 && w >= 0xBC && w <= 0xFB) {
        const unsigned n = 64 * (h - 0x2B) + (w - 0xBC);
        lead = n / 157 + 0x81;
        c = n % 157;
      } else {
        return 0;
      }
      // Beyond the code page's lead range there is no native code.
      if ((h >= 0xA5 && lead > 0xFE) || (h < 0xA5 && lead > 0xA0)) return 0;
      unsigned trail = c + 0x40;
      if (trail > 0x7E) trail += 0x22;
      return dbcs_pair(lead, trail);
    }
    case CX_DBCS_SIMPLIFIED: {
      unsigned lead, trail;
      if (h >= 0x82 && h <= 0xA4) {
        if (w == 0xFF) return 0;
        const unsigned m = 255 * (h - 0x82) + w;
        lead = m / 94 + 0xA1;
        trail = m % 94 + 0xA1;
        // The last valid pair, 0xFEFE, is number 8835; from 8836 on the lead would be 0xFF.
        if (lead > 0xFE) return 0;
      } else if (h >= 0x2B && h <= 0x81 && w >= 0xBC && w <= 0xFB) {
        const unsigned n = 64 * (h - 0x2B) + (w - 0xBC);
        lead = n / 94 + 0x81;
        trail = n % 94 + 0xA1;
        if (lead > 0xA0) return 0;
      } else {
        return 0;
      }
      return dbcs_pair(lead, trail);
    }
    default:
      return 0;
  }
}
