/*
 * Runs an SMTP server as a Python child process and reads back the mails it accepted. Start writes
 * the script into a temporary directory, passes the settings as one JSON argument and polls the
 * child's output for the port it took; Mails and Log then read the files the child leaves in that
 * directory. The two sides share no memory, so the keys of cfg and of meta.json must be the same
 * in the script and in the C++ code. Stop removes no files, so Mails and Log can still be called
 * after it.
 */
#include "tests/support/smtp_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {
namespace {

// The server: argv[1] is its settings as JSON. Each accepted mail becomes
// <mails>/<n>/message.eml and meta.json, written into a scratch directory
// first and then renamed, so a reader never sees half a mail.
constexpr const char* kServerScript = R"PY(
import base64, errno, hmac, json, logging, os, signal, socket, ssl, sys, time
from email import policy
from email.parser import BytesParser
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

logging.getLogger("mail.log").setLevel(logging.ERROR)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
cfg = json.loads(sys.argv[1])
user, password = cfg["user"].encode(), cfg["password"].encode()
mails, count = cfg["mails"], [0]

def log(text):
    with open(cfg["log"], "a") as f:
        f.write(text + "\n")

class Handler:
    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%d@smtp.test>" % (os.getpid(), time.time_ns())).encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        login, digest = answer.rsplit(b" ", 1)
        want = hmac.new(password, challenge, "md5").hexdigest().encode()
        ok = login == user and hmac.compare_digest(digest, want)
        log("AUTH CRAM-MD5 %s %s" % (login.decode(errors="replace"), "ok" if ok else "refused"))
        if ok:
            server.session.mechanism = "CRAM-MD5"
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(login, b""))

    async def handle_DATA(self, server, session, envelope):
        if cfg["refused"] and cfg["refused"].encode() in envelope.original_content:
            return "554 5.6.0 message refused"
        msg = BytesParser(policy=policy.default).parsebytes(envelope.original_content)
        defects = [repr(d) for d in msg.defects]
        for name, value in msg.items():
            defects += [name + ": " + repr(d) for d in getattr(value, "defects", ())]
        body = msg.get_content() if msg.get_content_maintype() == "text" else ""
        meta = {
            "mail_from": envelope.mail_from, "rcpt_to": envelope.rcpt_tos,
            "auth_user": session.login_data.decode() if session.authenticated else "-",
            "auth_mechanism": getattr(session, "mechanism", "") if session.authenticated else "",
            "peer": "%s:%s" % tuple(session.peer[:2]), "tls": session.ssl is not None or cfg["implicit"],
            "from": str(msg.get("From", "")), "to": str(msg.get("To", "")),
            "subject": str(msg.get("Subject", "")), "date": str(msg.get("Date", "")),
            "precedence": str(msg.get("Precedence", "")), "mime_version": str(msg.get("Mime-Version", "")),
            "content_type": msg.get_content_type(), "charset": str(msg.get_content_charset()),
            "transfer_encoding": str(msg.get("Content-Transfer-Encoding", "")),
            "body": body.replace("\r\n", "\n"),
            "defects": defects,
        }
        count[0] += 1
        scratch = os.path.join(cfg["scratch"], str(count[0]))
        os.makedirs(scratch)
        with open(os.path.join(scratch, "message.eml"), "wb") as f:
            f.write(envelope.original_content)
        with open(os.path.join(scratch, "meta.json"), "w") as f:
            json.dump(meta, f)
        os.rename(scratch, os.path.join(mails, "%06d" % count[0]))
        return "250 OK stored"

def authenticate(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and (data.login, data.password) == (user, password)
    log("AUTH %s %s %s" % (mechanism, getattr(data, "login", b"?").decode(errors="replace"),
                           "ok" if ok else "refused"))
    if ok:
        session.mechanism = mechanism
    return AuthResult(success=ok, handled=False, auth_data=data)

tls = None
if cfg["cert"]:
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cfg["cert"], cfg["key"])
offered = set(cfg["mechanisms"])
excluded = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in offered]
args = dict(hostname="127.0.0.1", authenticator=authenticate,
            auth_exclude_mechanism=excluded, auth_require_tls=cfg["starttls"])
if not cfg["auth"]:
    args["auth_exclude_mechanism"] = ["PLAIN", "LOGIN", "CRAM-MD5"]
if cfg["implicit"]:
    args["ssl_context"] = tls
elif cfg["starttls"]:
    args["tls_context"] = tls

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Another program may take a port chosen here before the server binds it:
# another one is chosen then.
for attempt in range(5):
    port = cfg["port"] or (cfg["first_port"] if attempt == 0 and cfg["first_port"] else free_port())
    ctl = Controller(Handler(), port=port, **args)
    try:
        ctl.start()
        break
    except OSError as e:
        if cfg["port"] or e.errno != errno.EADDRINUSE or attempt == 4:
            raise
print("ready on", port, flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
ctl.stop()
)PY";

// Gives an empty string for a file that cannot be opened, which Start relies on while the child's
// log may not exist yet. Binary mode keeps the bytes of a message as they were received.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

SmtpServer::SmtpServer(Options options) : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {}

// The body runs before the members are destroyed, so the child is stopped while dir_ still exists.
SmtpServer::~SmtpServer() { Stop(); }

std::string SmtpServer::Start() {
  const std::string d = dir_->path();
  // The script renames a finished mail from scratch into mails, so mails must exist beforehand;
  // Mails also needs it, since directory_iterator throws on a missing directory. Both lie under
  // one directory so that the rename stays within a file system.
  std::filesystem::create_directories(d + "/mails");
  std::filesystem::create_directories(d + "/scratch");
  std::ofstream(d + "/smtpd.py") << kServerScript;
  // A nonzero port is the only one the script tries, and a failure to bind it ends the child.
  // Otherwise first_port, if set, is used for the first of up to five attempts and a free port for
  // the others. With port 0 and first_port 2525 already taken, the second attempt asks the system
  // for a free port.
  nlohmann::json cfg = {
      {"port", options_.port},
      {"first_port", options_.first_port},
      {"mails", d + "/mails"},
      {"scratch", d + "/scratch"},
      {"log", d + "/auth.log"},
      {"user", kUser},
      {"password", kPassword},
      {"cert", options_.tls == Tls::kNone ? "" : options_.cert.cert},
      {"key", options_.tls == Tls::kNone ? "" : options_.cert.key},
      {"starttls", options_.tls == Tls::kStartTls},
      {"implicit", options_.tls == Tls::kImplicit},
      {"auth", options_.auth},
      {"mechanisms", options_.mechanisms},
      {"refused", options_.refused_word},
  };
  pid_ = SpawnProcess({"/usr/bin/python3", d + "/smtpd.py", cfg.dump()}, d + "/smtpd.log");
  if (pid_ <= 0) return "the SMTP server did not start";
  // It says the port it took once it listens there.
  constexpr std::string_view kReady = "ready on ";
  // 400 rounds of 25 ms wait about ten seconds. On a timeout the child is left for Stop, which the
  // destructor calls too.
  for (int i = 0; i < 400; ++i) {
    const std::string log = ReadFile(d + "/smtpd.log");
    // The line end must be there as well, or a number still being written could be cut short:
    // "ready on 254" might be the start of "ready on 25413". atoi then stops at the line end.
    if (const size_t at = log.find(kReady); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      port_ = std::atoi(log.c_str() + at + kReady.size());
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "the SMTP server did not get ready: " + ReadFile(d + "/smtpd.log");
}

void SmtpServer::Stop() {
  if (pid_ > 0) StopProcess(pid_);
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
  pid_ = -1;
}

std::vector<ReceivedMail> SmtpServer::Mails() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_->path() + "/mails")) {
    names.push_back(e.path().string());
  }
  // The directory is listed in no particular order. The script pads the numbers to six digits, so
  // sorting by name gives the order in which the mails were stored: "000002" comes before
  // "000010", while "10" would come before "2".
  std::sort(names.begin(), names.end());
  std::vector<ReceivedMail> mails;
  for (const std::string& name : names) {
    // A mail's directory appears here by a rename after both files are written, so neither is read
    // half done. A key missing from meta.json reads as null, and its conversion below throws.
    nlohmann::json m = nlohmann::json::parse(ReadFile(name + "/meta.json"));
    ReceivedMail r;
    r.raw = ReadFile(name + "/message.eml");
    r.mail_from = m["mail_from"];
    r.rcpt_to = m["rcpt_to"].get<std::vector<std::string>>();
    // Without a login this is "-" and the mechanism is empty.
    r.auth_user = m["auth_user"];
    r.auth_mechanism = m["auth_mechanism"];
    r.peer = m["peer"];
    // True for STARTTLS and for implicit TLS alike.
    r.tls = m["tls"];
    r.from = m["from"];
    r.to = m["to"];
    r.subject = m["subject"];
    r.date = m["date"];
    r.precedence = m["precedence"];
    r.mime_version = m["mime_version"];
    r.content_type = m["content_type"];
    // The script turns a missing charset into the text "None", while a missing Subject or Date
    // header becomes an empty string.
    r.charset = m["charset"];
    r.transfer_encoding = m["transfer_encoding"];
    // Decoded text with CRLF turned into LF, and empty when the message is not of a text type,
    // such as a multipart one; raw keeps the original bytes.
    r.body = m["body"];
    // Holds the parser's complaints about the message and about single headers, the latter with
    // the header's name in front.
    r.defects = m["defects"].get<std::vector<std::string>>();
    mails.push_back(std::move(r));
  }
  return mails;
}

// One line per checked login, such as "AUTH PLAIN <login> ok" or the same ending in "refused". The
// script creates the file with the first of them, so until then this is empty.
std::string SmtpServer::Log() const { return ReadFile(dir_->path() + "/auth.log"); }

}  // namespace traskel::tests::support
