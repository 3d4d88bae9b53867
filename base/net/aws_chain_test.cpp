// The S3 client's default chain against one loopback double that plays the
// security token service, the container's credentials endpoint and the
// instance metadata service, each reached through its variable.
#include "base/net/aws_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::net {
namespace {

using ::testing::HasSubstr;
using Reply = tests::support::HttpsDouble::Reply;
using Request = tests::support::HttpsDouble::Request;

// A token service answer for `action`. The secret and the token are made from `id`, so a test can
// tell from either field whose credentials it got; the expiry in 2099 keeps them usable in the
// chain's store for the whole test.
std::string StsAnswer(const std::string& action, const std::string& id) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + id + "</AccessKeyId><SecretAccessKey>secret-" + id +
         "</SecretAccessKey><SessionToken>token-" + id +
         "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></" + action + "Result></" +
         action + "Response>";
}

// The same scheme as StsAnswer, in the JSON form that the container and the instance metadata
// service share.
std::string CredentialsJson(const std::string& id) {
  return R"({"Code": "Success", "AccessKeyId": ")" + id + R"(", "SecretAccessKey": "secret-)" + id +
         R"(", "Token": "token-)" + id + R"(", "Expiration": "2099-01-01T00:00:00Z"})";
}

// One double plays the three services, told apart by path, and each answers with a key of its own:
// AKWEB or AKROLE, AKCONTAINER, AKINSTANCE. The key that comes out of the chain thus names the
// source it came from. Files live in a memory filesystem.
class AwsChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Start(), "");
    ASSERT_FALSE(fs_->MkdirAll("/home/u/.aws", 0700));
    server_.Answer([this](const Request& r) -> std::optional<Reply> {
      if (r.path == "/sts/" && r.method == "POST") {
        // The longer action is looked for, since "Action=AssumeRole" is the beginning of both.
        const bool web = r.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos;
        const std::string who = web ? "AKWEB" : "AKROLE";
        return Reply{.body = StsAnswer(web ? "AssumeRoleWithWebIdentity" : "AssumeRole", who),
                     .content_type = "text/xml"};
      }
      if (r.path == "/container/creds") return Reply{.body = CredentialsJson("AKCONTAINER")};
      if (r.path == "/latest/api/token") {
        // Version 2 wants a PUT with a lifetime; a chain that asked otherwise would get 400 and
        // fail its test.
        if (r.method != "PUT" || !r.headers.count("X-aws-ec2-metadata-token-ttl-seconds")) return Reply{.status = 400};
        return Reply{.body = "imds-session"};
      }
      if (r.path.rfind("/latest/meta-data/iam/security-credentials/", 0) == 0) {
        auto token = r.headers.find("X-aws-ec2-metadata-token");
        // The session token of the PUT must come back on each question, or the double refuses with
        // 401.
        if (token == r.headers.end() || token->second != "imds-session") return Reply{.status = 401};
        // The line feed after the name checks that the chain cuts it off: with it the next path
        // would not end in "/instance-role".
        if (r.path.ends_with("/")) return Reply{.body = "instance-role\n"};
        if (r.path.ends_with("/instance-role")) return Reply{.body = CredentialsJson("AKINSTANCE")};
      }
      return std::nullopt;
    });
  }

  void File(const std::string& path, const std::string& text) { ASSERT_FALSE(fs::WriteFile(*fs_, path, text, 0600)); }

  // The chain over `env`, the home /home/u and this double's services
  // (the instance metadata service off unless `env` names its endpoint).
  AWSCredsGetter ChainOf(std::map<std::string, std::string> env) {
    // emplace leaves a key that is already there, so a case can set its own HOME or token service.
    env.emplace("HOME", "/home/u");
    env.emplace("AWS_ENDPOINT_URL_STS", server_.URL("/sts/"));
    // Without this a case that finds nothing would go on to the machine's real metadata address.
    if (!env.count("AWS_EC2_METADATA_SERVICE_ENDPOINT")) env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    // `env` is captured by copy: the getter is used after this function has returned.
    return DefaultAWSCredentialChainFrom(
        [env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        *fs_);
  }

  std::vector<Request> Asked(const std::string& path) {
    std::vector<Request> out;
    for (const Request& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  tests::support::HttpsDouble server_{tests::support::CertFiles{}};
  std::unique_ptr<fs::Fs> fs_ = fs::NewMemFs();
};

TEST_F(AwsChain, EachSourceInItsTurn) {
  // Each profile serves a case below. "both" is in both files with different keys, "base" has its
  // keys in the credentials file only, "self" names itself as source, "lost" has a role but
  // nothing to take it with, and "default" holds no keys, so the cases without AWS_PROFILE pass on
  // to the later sources.
  File("/home/u/.aws/config",
       "[default]\nregion = eu-west-1\n"
       "[profile cfg]\naws_access_key_id = AKCONFIG\naws_secret_access_key = s-config\n"
       "[profile both]\naws_access_key_id = AKCONFIGBOTH\naws_secret_access_key = s-config\n"
       "[profile assumer]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nexternal_id = ext-1\n"
       "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
       "aws_access_key_id = AKSELF\naws_secret_access_key = s-self\n"
       "[profile web]\nrole_arn = arn:aws:iam::1:role/w\nweb_identity_token_file = /tok\n"
       "[profile on-instance]\nrole_arn = arn:aws:iam::1:role/i\ncredential_source = Ec2InstanceMetadata\n"
       "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
       "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
       "[profile lost]\nrole_arn = arn:aws:iam::1:role/l\n");
  File("/home/u/.aws/credentials",
       "[base]\naws_access_key_id = AKBASE\naws_secret_access_key = s-base\n"
       "[both]\naws_access_key_id = AKCREDSBOTH\naws_secret_access_key = s-creds\n");
  File("/tok", "web-token-1\n");
  const std::string imds = server_.URL("");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string id, secret;  // empty id: an error
    std::string sts_action;  // the request of the security token service, if any
    std::string caller;      // the key that signed it, if signed
    std::string error_part;
  };
  // "nowhere" is a profile in neither file, which makes the profile source yield nothing and lets
  // the one under test have its turn. The first case also sets AWS_PROFILE to a profile with keys,
  // so it shows that the environment comes before it. For a signed role request, `caller` is the
  // key expected in the signature.
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s-env"}, {"AWS_PROFILE", "cfg"}},
       "AKENV",
       "s-env"},
      {"a profile of the config file", {{"AWS_PROFILE", "cfg"}}, "AKCONFIG", "s-config"},
      {"the credentials file over the config file", {{"AWS_PROFILE", "both"}}, "AKCREDSBOTH", "s-creds"},
      {"a role through a source profile",
       {{"AWS_PROFILE", "assumer"}},
       "AKROLE",
       "secret-AKROLE",
       "AssumeRole",
       "AKBASE"},
      {"a role through the profile's own keys",
       {{"AWS_PROFILE", "self"}},
       "AKROLE",
       "secret-AKROLE",
       "AssumeRole",
       "AKSELF"},
      {"a role through a web identity of the profile",
       {{"AWS_PROFILE", "web"}},
       "AKWEB",
       "secret-AKWEB",
       "AssumeRoleWithWebIdentity"},
      {"a role through the instance's credentials",
       {{"AWS_PROFILE", "on-instance"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds}},
       "AKROLE",
       "secret-AKROLE",
       "AssumeRole",
       "AKINSTANCE"},
      {"a web identity of the environment",
       {{"AWS_PROFILE", "nowhere"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/tok"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       "AKWEB",
       "secret-AKWEB",
       "AssumeRoleWithWebIdentity"},
      {"the container's credentials",
       {{"AWS_PROFILE", "nowhere"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.URL("/container/creds")},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}},
       "AKCONTAINER",
       "secret-AKCONTAINER"},
      {"the instance's credentials", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds}}, "AKINSTANCE", "secret-AKINSTANCE"},
      {"a container address in the clear that is not the container's",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "",
       "",
       "",
       "",
       "is neither HTTPS nor HTTP to a loopback or container address"},
      {"a loop of source profiles",
       {{"AWS_PROFILE", "loop-a"}},
       "",
       "",
       "",
       "",
       "takes part in a loop of source profiles"},
      {"a role without a source", {{"AWS_PROFILE", "lost"}}, "", "", "", "", "no source_profile, credential_source"},
      {"nothing anywhere", {{"AWS_PROFILE", "nowhere"}}, "", "", "", "", "no S3 credentials found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The double serves all cases, so its record is emptied for each; ChainOf makes a new chain,
    // so nothing kept or silent carries over either.
    server_.ClearRequests();
    core::Result<AWSCredentials> creds = ChainOf(c.env)();
    std::vector<Request> sts = Asked("/sts/");
    if (c.id.empty()) {
      ASSERT_FALSE(creds.ok()) << creds->AccessKeyID;
      EXPECT_THAT(creds.error().Message(), HasSubstr(c.error_part));
      // These failures are found in the settings alone: no request may have gone out.
      EXPECT_TRUE(server_.Requests().empty());
      continue;
    }
    ASSERT_TRUE(creds.ok()) << creds.error().Message();
    EXPECT_EQ(creds->AccessKeyID, c.id);
    EXPECT_EQ(creds->SecretAccessKey, c.secret);
    if (c.sts_action.empty()) {
      EXPECT_TRUE(sts.empty());
      continue;
    }
    ASSERT_EQ(sts.size(), 1u);
    // The "&" matters: without it "Action=AssumeRole" would match the longer action too.
    EXPECT_THAT(sts[0].body, HasSubstr("Action=" + c.sts_action + "&"));
    auto auth = sts[0].headers.find("Authorization");
    if (c.caller.empty()) {
      // The token is the credential: the request is not signed.
      EXPECT_THAT(sts[0].body, HasSubstr("WebIdentityToken=web-token-1"));
      EXPECT_EQ(auth, sts[0].headers.end());
    } else {
      ASSERT_NE(auth, sts[0].headers.end());
      // A version 4 signature opens its credential scope with the signer's key, then a slash,
      // which shows whose keys signed.
      EXPECT_THAT(auth->second, HasSubstr("Credential=" + c.caller + "/"));
    }
    // Only "assumer" has an external_id and AKBASE as its caller; the "&" on both sides places it
    // between two parameters.
    if (c.caller == "AKBASE") EXPECT_THAT(sts[0].body, HasSubstr("&ExternalId=ext-1&"));
  }
}

// The instance metadata service is asked with a session token (version 2)
// and answered once per chain; the container's endpoint gets the token of
// its file.
TEST_F(AwsChain, InstanceAndContainerAreAskedAsTheirServicesWant) {
  AWSCredsGetter chain = ChainOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.URL("")}});
  for (int i = 0; i < 3; ++i) {
    core::Result<AWSCredentials> creds = chain();
    ASSERT_TRUE(creds.ok()) << creds.error().Message();
    EXPECT_EQ(creds->SessionToken, "token-AKINSTANCE");
  }
  std::vector<std::string> asked;
  // Three calls but three requests in all: token, role name and credentials, once each. The second
  // and third calls are served from the store.
  for (const Request& r : server_.Requests()) asked.push_back(r.method + " " + r.path);
  EXPECT_THAT(asked, ::testing::ElementsAre("PUT /latest/api/token", "GET /latest/meta-data/iam/security-credentials/",
                                            "GET /latest/meta-data/iam/security-credentials/instance-role"));

  server_.ClearRequests();
  File("/auth", "container-auth-from-file\n");
  // Both authorization variables are set, and the file's must win. Its final line feed is cut off
  // before it becomes a header value.
  core::Result<AWSCredentials> creds = ChainOf({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server_.URL("/container/creds")},
                                                {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/auth"},
                                                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "not-this"}})();
  ASSERT_TRUE(creds.ok()) << creds.error().Message();
  std::vector<Request> container = Asked("/container/creds");
  ASSERT_EQ(container.size(), 1u);
  EXPECT_EQ(container[0].headers["Authorization"], "container-auth-from-file");
}

// A metadata service that does not answer (nothing listens there) is given
// up and not asked again by the same chain.
TEST_F(AwsChain, AServiceThatDoesNotAnswerIsAskedOnce) {
  int port = 0;
  {
    // Started only to learn a port that was free, then destroyed at the end of the block, so that
    // a connection to it finds no listener.
    tests::support::HttpsDouble gone{tests::support::CertFiles{}};
    ASSERT_EQ(gone.Start(), "");
    port = gone.port();
  }
  AWSCredsGetter chain = ChainOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)}});
  core::Result<AWSCredentials> first = chain();
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.error().Message(), HasSubstr("cannot get S3 credentials from the instance metadata service"));
  // The second call passes over the service and reaches the end of the chain, hence the general
  // message instead of the service's.
  core::Result<AWSCredentials> second = chain();
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().Message(), HasSubstr("no S3 credentials found"));
}

// Hostile answers of the token service and the instance metadata service:
// each ends at its bound with an error that names the role or the service,
// and no answer holds the chain longer than the request's few seconds.
TEST_F(AwsChain, HostileAnswersEndAtTheirBounds) {
  File("/tok", "web-token-1\n");
  const std::string root = "AssumeRoleWithWebIdentityResponse";
  // The root is the right one, so the reader goes into the document; 5000 open elements are far
  // beyond the 32 it goes down.
  std::string nested = "<" + root + ">";
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  struct Case {
    std::string name;
    bool instance;  // the instance metadata service, else the token service
    Reply reply;
    std::string error_part;
  };
  // The endless bodies are 64 KiB with a repeat of 1 << 20, far over the chain's limit of 1048576
  // bytes. The silent service waits eight seconds, longer than the five a request may take, so the
  // deadline ends it and not the answer.
  const std::vector<Case> cases = {
      {"an endless role answer", false, Reply{.body = std::string(64 << 10, 'x'), .repeat = 1 << 20},
       "the answer is larger than 1048576 bytes"},
      {"a role answer nested without end", false, Reply{.body = nested, .content_type = "text/xml"},
       "elements nested deeper than 32"},
      {"a silent token service", false,
       Reply{.body = StsAnswer("AssumeRoleWithWebIdentity", "AKLATE"), .delay = std::chrono::seconds(8)},
       "cannot assume the role arn:aws:iam::1:role/w: context deadline exceeded"},
      {"endless instance credentials", true, Reply{.body = std::string(64 << 10, '{'), .repeat = 1 << 20},
       "the answer is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's answers. The metadata service still gives the token and the role name
    // properly, so the chain gets as far as the credentials document before the bad reply comes.
    server_.Answer([&](const Request& r) -> std::optional<Reply> {
      if (r.path == "/sts/" && !c.instance) return c.reply;
      if (r.path == "/latest/api/token") return Reply{.body = "imds-session"};
      if (r.path == "/latest/meta-data/iam/security-credentials/") return Reply{.body = "instance-role\n"};
      if (r.path == "/latest/meta-data/iam/security-credentials/instance-role" && c.instance) return c.reply;
      return std::nullopt;
    });
    std::map<std::string, std::string> env = {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/tok"},
                                              {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}};
    // The whole map is replaced: with the web identity variables still set, the chain would stop
    // at that source and not reach the metadata service.
    if (c.instance) env = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.URL("")}};
    AWSCredsGetter chain = ChainOf(env);
    // Run on another thread so that the wait can be bounded; thirty seconds leaves room for
    // several requests of five.
    auto asked = std::async(std::launch::async, [&] { return chain(); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the chain still waits";
    core::Result<AWSCredentials> creds = asked.get();
    ASSERT_FALSE(creds.ok()) << creds->AccessKeyID;
    EXPECT_THAT(creds.error().Message(), HasSubstr(c.error_part));
    EXPECT_LT(creds.error().Message().size(), 1000u) << "the answer is quoted whole";
  }
}

// Each file of the chain is read up to a bound: one that never ends (a
// device) fails, naming the file and the bound, where a pipe of the shell
// that ends is read as a file, by the statements' getter and the chain
// alike, although it gives its text only once.
TEST(AwsChainFiles, EachFileIsReadUpToItsBound) {
  tests::support::TempDir dir;
  const std::string fifo = dir.path() + "/creds.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string error_part;  // empty: the FIFO's credentials
  };
  const std::string bound = "/dev/zero is larger than 1 MiB";
  // The container case names a port that needs no listener: its token file is read before the
  // request is made, so the bound is hit first.
  const std::vector<Case> cases = {
      {"web identity token",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/dev/zero"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       bound},
      {"shared credentials file", {{"AWS_SHARED_CREDENTIALS_FILE", "/dev/zero"}}, bound},
      {"shared config file", {{"AWS_CONFIG_FILE", "/dev/zero"}}, bound},
      {"container authorization token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/dev/zero"}},
       bound},
      {"a pipe as the shared credentials file", {{"AWS_SHARED_CREDENTIALS_FILE", fifo}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    // A temporary home keeps the user's own shared files out of the test.
    env.emplace("HOME", dir.path());
    env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    std::thread writer;
    if (c.error_part.empty()) {
      // Opening a pipe for writing blocks until a reader opens it, so the writer needs a thread of
      // its own. It writes once and closes, which gives the reader its end of file.
      writer = std::thread([&] {
        std::ofstream out(fifo);
        out << "[default]\naws_access_key_id = AKFIFO\naws_secret_access_key = s-fifo\n";
      });
    }
    auto getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    core::Result<AWSCredentials> statements = core::MakeError("not asked");
    core::Result<AWSCredentials> creds = core::MakeError("not asked");
    auto both = std::async(std::launch::async, [&] {
      // The statements' getter reads the pipe first; the chain after it must still get the same
      // text.
      statements = DelayedGetAWSCredsFrom(getenv, OsFs())();
      creds = DefaultAWSCredentialChainFrom(getenv, OsFs())();
    });
    if (both.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "a second reader of the pipe waits for a writer that has gone";
      // Opening the pipe for writing lets a reader stuck in open go on, and closing it at once
      // gives end of file, so the test fails instead of hanging.
      std::ofstream release(fifo);
    }
    both.wait();
    // Destroying a joinable thread ends the process, so it is joined before the assertions that
    // may return early.
    if (writer.joinable()) writer.join();
    if (c.error_part.empty()) {
      ASSERT_TRUE(statements.ok()) << statements.error().Message();
      EXPECT_EQ(statements->AccessKeyID, "AKFIFO");
      ASSERT_TRUE(creds.ok()) << creds.error().Message();
      EXPECT_EQ(creds->AccessKeyID, "AKFIFO");
      continue;
    }
    ASSERT_FALSE(creds.ok());
    EXPECT_THAT(creds.error().Message(), HasSubstr(c.error_part));
  }
}

}  // namespace
}  // namespace traskel::base::net
