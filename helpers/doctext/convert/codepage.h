// Legacy character sets through ICU: Windows code pages of RTF and Word, MIME charsets of mail, XML encodings
// expat does not know.
#pragma once

#include <string>
#include <string_view>

namespace kr::doctext {

// Decodes `bytes` in the character set `charset` (any ICU converter name or alias: "windows-1252", "ISO-8859-2",
// "Shift_JIS", "cp936", ...) to UTF-8. Undecodable bytes become U+FFFD. False (and `out` untouched) when ICU does
// not know the name.
bool decodeCharset(std::string_view bytes, const std::string& charset, std::string& out);

// The ICU name of a Windows code page number (1252 -> "windows-1252", 932 -> "cp932", 65001 -> "UTF-8");
// empty for 0 or a negative number.
std::string codePageName(int codePage);

// The Windows code page of an RTF/Windows font character set (\fcharset: 128 -> 932, 204 -> 1251, ...); 0 when the
// character set names no code page of its own (0 ANSI, 1 default, 2 symbol).
int codePageOfCharset(int charset);

// Maps every byte of a single-byte character set to its code point (-1 for an undefined byte). False when the set is
// unknown or uses more than one byte per character.
bool singleByteTable(const std::string& charset, int (&table)[256]);

}  // namespace kr::doctext
