"""Writes objects into an emulated object store as a backup server would:
put_objects.py s3|azure ENDPOINT CONTAINER [ACCOUNT KEY], the objects on
standard input as JSON {key: content in hexadecimal}."""
import json
import sys

kind, endpoint, container = sys.argv[1:4]
objects = json.load(sys.stdin)
if kind == "s3":
    import boto3
    import botocore.config
    client = boto3.session.Session().client(
        "s3", region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id="S3RVER",
        aws_secret_access_key="S3RVER", config=botocore.config.Config(s3={"addressing_style": "path"}))
    for key, data in objects.items():
        client.put_object(Bucket=container, Key=key, Body=bytes.fromhex(data))
else:
    from azure.storage.blob import BlobServiceClient
    account, account_key = sys.argv[4:6]
    service = BlobServiceClient(account_url=endpoint,
                                credential={"account_name": account, "account_key": account_key})
    blobs = service.get_container_client(container)
    for key, data in objects.items():
        blobs.upload_blob(key, bytes.fromhex(data), overwrite=True)
