/*
 * Brings text into the form in which the tokeniser splits it and looks up its words, and answers
 * the code point questions that the splitting asks too. Pure ASCII input takes a short byte loop.
 * Other input is decoded to code points, cleaned and spaced there, then carried over to UTF-16 for
 * ICU's decomposition and case mapping, and encoded as UTF-8 at the end. Accents go before
 * capitals are lowered, and a step for which ICU reports a failure leaves its text as it was.
 */
#include "embedding/tokenizer/bert_normalizer.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <vector>

namespace tavrin::embedding {

bool is_bert_whitespace(char32_t c) {
  // The range also takes in vertical tab and form feed, which is_bert_control claims as well. The
  // normaliser asks about control first, so cleaning drops these two instead of turning them into
  // spaces.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_bert_control(char32_t c) {
  // These three have the control category too. Without this early exit, cleaning would delete them
  // and join the words on either side.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7f;
  // Format characters count as control, so the zero width joiner U+200D is dropped. Unassigned
  // code points do too, which makes the result depend on the Unicode version of the ICU data.
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
         type == U_PRIVATE_USE_CHAR || type == U_SURROGATE ||
         type == U_UNASSIGNED;
}

bool is_bert_punctuation(char32_t c) {
  // The ASCII ranges are spelt out because signs such as $, + and ^ have a symbol category, which
  // the test by category below would not accept.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126))
    return true;
  if (c < 0x80) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_cjk_ideograph(char32_t c) {
  // Hiragana, Katakana and Hangul syllables lie outside these ranges, so text in them is not
  // spaced out.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {

void append_utf8(std::string* out, char32_t c) {
  char buf[4];
  int32_t i = 0;
  UBool error = false;
  // The macro reports an error for a surrogate or a value above U+10FFFF, and such a code point is
  // then left out of the output.
  U8_APPEND(buf, i, 4, static_cast<UChar32>(c), error);
  if (!error) out->append(buf, static_cast<size_t>(i));
}

std::u16string to_utf16(const std::vector<char32_t>& cps) {
  std::u16string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Code points above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

// Calls an ICU string function that writes into a buffer, growing it once
// when ICU asks for more room.
template <class F>
std::u16string icu_transform(const std::u16string& in, F fn) {
  // A first guess at the room: 10 units of input get 23.
  std::u16string out(in.size() + in.size() / 2 + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(out.data(), static_cast<int32_t>(out.size()), in, &err);
  // On overflow ICU still returns the full length needed, so one retry is enough. The code must be
  // reset first, because ICU functions do nothing when handed a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = fn(out.data(), static_cast<int32_t>(out.size()), in, &err);
  }
  if (U_FAILURE(err)) return in;  // ICU data missing: leave the text as it is
  out.resize(static_cast<size_t>(n));
  return out;
}

// The full lower-case mapping of each code point on its own (so a final
// capital sigma becomes σ like any other: no context is looked at).
std::u16string lower_each(const std::u16string& in) {
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const size_t begin = i;
    UChar32 c;
    // Moves i past one unit or a surrogate pair, so that begin to i is exactly one code point.
    U16_NEXT(in.data(), i, in.size(), c);
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // One code point can map to several units: U+0130 becomes i followed by U+0307.
    UChar buf[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(buf, 8, reinterpret_cast<const UChar*>(in.data() + begin),
                                   static_cast<int32_t>(i - begin), "", &err);
    if (U_FAILURE(err)) {
      out.append(in, begin, i - begin);
      continue;
    }
    out.append(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// Reads neither the accent nor the ideograph setting, as ASCII has nothing for them to act on.
// With cleaning and lower-casing on, "A", tab, "B", 0x01 becomes "a b".
std::string BertNormalizer::normalize_ascii(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (clean_text_) {
      if (c == 0 || is_bert_control(c)) continue;
      if (is_bert_whitespace(c)) c = ' ';
    }
    if (lowercase_ && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string BertNormalizer::normalize(std::string_view text) const {
  bool ascii = true;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return normalize_ascii(text);

  std::vector<char32_t> cps;
  cps.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // An ill-formed sequence decodes to a negative value. As U+FFFD it is dropped when cleaning is
    // on, and kept as a visible mark when it is off.
    if (c < 0) c = 0xFFFD;
    const auto cp = static_cast<char32_t>(c);
    if (clean_text_) {
      if (cp == 0 || cp == 0xFFFD || is_bert_control(cp)) continue;
      if (is_bert_whitespace(cp)) {
        cps.push_back(' ');
        continue;
      }
    }
    if (handle_chinese_chars_ && is_cjk_ideograph(cp)) {
      // Two ideographs in a row end up with two spaces between them, which does no harm where
      // words are later split at white space.
      cps.push_back(' ');
      cps.push_back(cp);
      cps.push_back(' ');
      continue;
    }
    cps.push_back(cp);
  }

  std::u16string u = to_utf16(cps);
  if (strip_accents_) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
    if (U_SUCCESS(err)) {
      // Nothing composes the text again afterwards, so a Hangul syllable stays split into its
      // jamo.
      u = icu_transform(u, [&](UChar* dst, int32_t cap, const std::u16string& s,
                               UErrorCode* e) {
        return unorm2_normalize(nfd, reinterpret_cast<const UChar*>(s.data()),
                                static_cast<int32_t>(s.size()), dst, cap, e);
      });
      std::u16string kept;
      kept.reserve(u.size());
      for (size_t i = 0; i < u.size();) {
        UChar32 c;
        U16_NEXT(u.data(), i, u.size(), c);
        // É has become E and U+0301 by now, and this drops the U+0301. Spacing and enclosing marks
        // have other categories and stay.
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        if (c <= 0xFFFF) {
          kept.push_back(static_cast<char16_t>(c));
        } else {
          kept.push_back(static_cast<char16_t>(U16_LEAD(c)));
          kept.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
      }
      u = std::move(kept);
    }
  }
  if (lowercase_) u = lower_each(u);
  std::string out;
  out.reserve(u.size() + u.size() / 2);
  for (size_t i = 0; i < u.size();) {
    UChar32 c;
    U16_NEXT(u.data(), i, u.size(), c);
    append_utf8(&out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace tavrin::embedding
