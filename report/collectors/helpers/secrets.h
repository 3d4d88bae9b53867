// Secrets in the texts that collectors store: statements (a BACKUP or
// RESTORE with the store's keys, a CREATE USER with its password) and the
// command lines of a host's processes, whoever runs them.
#pragma once

#include <string>
#include <string_view>

namespace report::collectors::helpers {

// Masks the secrets of every CONFIG or CREDENTIALS clause in `text`: the
// keyword in any case, optional blanks and one quoted literal (backslash
// escapes and doubled quotes honoured). In a literal that holds JSON every
// string value at any depth becomes "*****" in the literal's own quoting, a
// member's value written as ': "*****"' (keys, numbers and the rest stay);
// any other literal becomes ***** whole. A literal left open masks the rest
// of the text.
std::string MaskSecrets(std::string_view text);

// Masks what a process listing or a /proc/<pid>/cmdline may show of a
// secret, in words separated by blanks or NUL bytes: the word after
// "--password", "--secure-password" or "-p", the value of
// "--password=..." and "--secure-password=...", the literal after
// "IDENTIFIED BY", and the CONFIG and CREDENTIALS clauses as MaskSecrets
// masks them. Each masked value becomes "*****"; everything else stays
// byte for byte.
std::string MaskCommandLineSecrets(std::string_view text);

}  // namespace report::collectors::helpers
