// Secrets in the texts that collectors store: statements (a BACKUP or
// RESTORE with the store's keys, a CREATE USER with its password) and the
// command lines of a host's processes, whoever runs them.
#pragma once

#include <string>
#include <string_view>

namespace traskel::ops::report::collectors::helpers {

// Masks the secrets of every CONFIG or CREDENTIALS clause in `text`: the
// keyword in any case, optional blanks and one quoted literal (backslash
// escapes and doubled quotes honoured). In a literal that holds JSON every
// string value at any depth becomes "*****" in the literal's own quoting, a
// member's value written as ': "*****"' (keys, numbers and the rest stay);
// any other literal becomes ***** whole. A literal left open masks the rest
// of the text.
std::string MaskSecrets(std::string_view text);

// MaskSecrets, then the passwords that statements carry: the literal after
// "IDENTIFIED BY [PASSWORD]" or "IDENTIFIED WITH|VIA <plugin> BY|AS|USING",
// the literal of "PASSWORD('...')", of "<name>password = '...'" (as "SET
// GLOBAL exporter_password = '...'") and of "SET PASSWORD FOR <account> =
// '...'". Each literal's content becomes "*****"; one left open masks the
// rest of the text.
std::string MaskStatementSecrets(std::string_view text);

// Masks what a process listing or a /proc/<pid>/cmdline may show of a
// secret, in words separated by blanks or NUL bytes: the statements as
// MaskStatementSecrets masks them; the value of "--password",
// "--secure-password", "--bind-credentials", "--exporter-password",
// "--user-password" and "-p", given as the next word, after "=" or (for
// "-p") attached; the value of an environment variable whose name holds
// PASSWORD, PASSWD, SECRET, TOKEN or CREDENTIALS; the password of a URL's
// user part. A flag's value is masked whole: in a NUL-separated command line
// up to the next NUL byte, in a listing up to the next word that starts with
// "-" or the end of the line. Each masked value becomes "*****"; everything
// else stays byte for byte.
std::string MaskCommandLineSecrets(std::string_view text);

// Whether a server variable or a node configuration setting of this name
// holds a secret as its value: the last word of the name (words parted by
// "_", "-" or "."), in any case, is "password", "passwd", "passphrase" or
// "secret", as in "exporter_password". "expire_root_password" is a switch
// about a password, not one.
bool IsSecretSettingName(std::string_view name);

// `value` as stored for the setting `name`: "*****" when the name says it
// is a secret and the value is not empty (an empty one shows the setting is
// unset and hides nothing), else `value` unchanged.
std::string MaskSettingValue(std::string_view name, std::string_view value);

// A configuration file of "name = value" lines (a node's .cnf, "[section]"
// headers and "#" or ";" comments among them) with the value of every
// secret setting masked as MaskSettingValue masks it; the name, the "=" and
// the blanks around it, the line ends and every other line stay byte for
// byte.
std::string MaskConfigFileSecrets(std::string_view text);

}  // namespace traskel::ops::report::collectors::helpers
