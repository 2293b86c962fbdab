// One way to show a text someone else wrote inside a line of ours (a log
// field, a decoding error): between double quotes, with every character that
// could end the line or confuse a reader escaped, so the text can never start
// a line of its own or pass for part of ours.
//
//   debug_quoted("x\nERROR forged")   // "x\nERROR forged", quotes and all, on one line
#pragma once

#include <string>
#include <string_view>

namespace morvel {

// The text between double quotes: a quote or backslash gets a backslash
// before it; line feed, carriage return, tab and NUL read \n, \r, \t and \0;
// every other control character and DEL read \u{hex}. Everything else is kept
// as it is, UTF-8 included.
std::string debug_quoted(std::string_view text);

}  // namespace morvel
