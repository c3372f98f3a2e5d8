#pragma once

// Small text and address helpers shared by every layer. None keeps state between calls.

#include <cstddef>
#include <string>
#include <vector>

// "YES" or "NO".
std::string BoolText(bool value);

// "v<major>.<minor>.<release> build <build>" of the file at `path`. Only the running program
// carries version numbers (compiled in), so any other file gives empty text.
std::string GetVersionText(const std::string& path);
std::string GetOwnVersionText();

// Folder of the running program's executable, ending with '/'; empty when it cannot be read.
std::string ProgramFolder();

// Escapes the five XML special characters and writes every byte from 128 up as "&#NNN;".
std::string XmlEscape(const std::string& text);

// True when the text begins with four dot-separated numbers from 0 to 255; whatever
// follows the fourth number is not examined.
bool IsIPv4Address(const std::string& text);

// True for texts beginning with "10.", "172.16." to "172.31." or "192.168.".
bool IsPrivateAddress(const std::string& text);

// Number of leading bits two dotted addresses share (32 when equal); 0 when that is below
// `minimum` or when either text is not an address.
int CommonPrefixLength(const std::string& addressA, const std::string& addressB, int minimum);

// Network of the address by the historical classes A, B and C; "127.0.0.0" otherwise.
std::string ClassfulNetwork(const std::string& address);

// Replaces `list` with the pieces of `text` between separators and returns their count.
// Adjacent separators give an empty piece; an empty piece after the last separator does not.
std::size_t SplitText(const std::string& text, char separator, std::vector<std::string>& list);

// Reads "major.minor.release"; the outputs are left unchanged when false is returned.
bool ParseVersionTriple(const std::string& text, int& major, int& minor, int& release);

// Dotted IPv4 address of a host name (first result of a blocking lookup); an address is
// returned unchanged; empty text when the lookup fails.
std::string ResolveHost(const std::string& host);
