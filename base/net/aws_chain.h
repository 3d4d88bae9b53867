// The S3 client's default credential chain: where the programs' own requests
// to an object store find their credentials, as the AWS tools look for
// them. Tried in this order, the first that yields credentials wins:
//   1. the environment (AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY,
//      AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, optional AWS_SESSION_TOKEN);
//   2. the profile (AWS_PROFILE, else "default") of the shared credentials
//      file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials) and of the
//      shared config file (AWS_CONFIG_FILE, else ~/.aws/config, where a
//      profile's section is "[profile NAME]", and the default one
//      "[default]"): with role_arn, the role assumed through the security
//      token service with the credentials of source_profile, of
//      credential_source (Environment, Ec2InstanceMetadata, EcsContainer) or
//      of web_identity_token_file; else its aws_access_key_id and
//      aws_secret_access_key, the credentials file's before the config's;
//   3. a web identity: the token of AWS_WEB_IDENTITY_TOKEN_FILE exchanged for
//      the role AWS_ROLE_ARN (session AWS_ROLE_SESSION_NAME);
//   4. the container's credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
//      on http://169.254.170.2, or AWS_CONTAINER_CREDENTIALS_FULL_URI (HTTPS,
//      or HTTP to a loopback or container address), with the authorization
//      of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or
//      AWS_CONTAINER_AUTHORIZATION_TOKEN;
//   5. the instance metadata service, version 2 only (a session token first):
//      AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254; off
//      when AWS_EC2_METADATA_DISABLED is "true".
// The security token service is AWS_ENDPOINT_URL_STS, else
// https://sts.amazonaws.com. Credentials that expire are kept until a few
// minutes before they do; a service that did not answer is not asked again
// by the same chain. Each request waits a few seconds at most. A
// credential_process (a program the config names) is not run. The values
// are secrets: nothing here prints or logs them.
#pragma once

#include "base/fs/fs.h"
#include "base/net/aws_credentials.h"
#include "base/proc/environ.h"

namespace traskel::base::net {

// The ProviderName of credentials the chain got for a role ("role " and its
// ARN), by a source's credentials or a web identity.
inline constexpr const char* kRoleProvider = "role ";

// The chain over the process environment and the operating system's files.
AWSCredsGetter DefaultAWSCredentialChain();
// The chain over the given environment and filesystem (the shared files
// and the token files are read through it).
AWSCredsGetter DefaultAWSCredentialChainFrom(proc::EnvLookup getenv, fs::Fs& fs);

}  // namespace traskel::base::net
