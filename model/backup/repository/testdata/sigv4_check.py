"""Answers N requests, then prints for each whether its AWS Signature
Version 4 is the one botocore computes for the same request, and the
client's port (one port for requests that shared a kept-alive connection).

With three more arguments (a role's key, secret and session token) it is
also the security token service: a POST is an AssumeRole, signed with the
first credentials for sts in us-east-1 and answered with the role's, which
sign every later request."""
import http.server, json, sys, threading, urllib.parse
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

count, key, secret, region = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
role = sys.argv[5:8]
results = []

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections stay open between requests

    def handle_one(self):
        global key, secret
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        auth = self.headers.get("Authorization", "")
        signed = auth.split("SignedHeaders=")[1].split(",")[0].split(";") if "SignedHeaders=" in auth else []
        got = auth.split("Signature=")[-1]
        result = {"method": self.command, "path": self.path, "signed": signed, "port": self.client_address[1]}
        missing = [h for h in signed if h not in self.headers]
        if missing:  # signed, but not sent: no server can check the signature
            result.update(ok=False, missing=missing)
        else:
            headers = {h: self.headers[h] for h in signed}
            req = AWSRequest(method=self.command, url="http://" + self.headers["Host"] + self.path, headers=headers,
                             data=body)
            creds = Credentials(key, secret, self.headers.get("x-amz-security-token"))
            sts = self.command == "POST"
            signer = SigV4Auth(creds, "sts", "us-east-1") if sts else S3SigV4Auth(creds, "s3", region)
            req.context["timestamp"] = self.headers["X-Amz-Date"]
            want = signer.signature(signer.string_to_sign(req, signer.canonical_request(req)), req)
            sent_key = auth.split("Credential=")[1].split("/")[0] if "Credential=" in auth else None
            result.update(ok=got == want and sent_key == key, key=sent_key,
                          token=self.headers.get("x-amz-security-token"))
        if self.command == "POST":
            result["form"] = dict(urllib.parse.parse_qsl(body.decode()))
        results.append(result)
        body = b"<ListBucketResult></ListBucketResult>"
        if self.command == "POST" and role:
            body = ("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>%s</AccessKeyId>"
                    "<SecretAccessKey>%s</SecretAccessKey><SessionToken>%s</SessionToken>"
                    "</Credentials></AssumeRoleResult></AssumeRoleResponse>" % tuple(role)).encode()
            key, secret = role[0], role[1]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()
        if len(results) == count:
            done.set()
    do_GET = do_HEAD = do_PUT = do_DELETE = do_POST = handle_one
    def log_message(self, *args):
        pass

done = threading.Event()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
done.wait()
print(json.dumps(results), flush=True)
