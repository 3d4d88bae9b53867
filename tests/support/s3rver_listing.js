// Preloaded into s3rver (node -r): its file store walks no directory that
// lies more than one delimiter below the listed prefix, so a level that
// holds only deeper levels ("b1/" of b1/db.backup/BACKUP_COMPLETE) is never
// listed, where S3 lists it. Here a listing with a delimiter takes every key
// under the prefix (after the marker) from the store's own listing and folds
// the deeper ones into their level, as S3 does.
'use strict';
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const listObjects = FilesystemStore.prototype.listObjects;
FilesystemStore.prototype.listObjects = async function listWithLevels(bucket, options) {
  const { delimiter = '', prefix = '', maxKeys = Infinity } = options;
  if (!delimiter) return listObjects.call(this, bucket, options);
  const all = await listObjects.call(this, bucket, { ...options, delimiter: '', maxKeys: Infinity });
  const commonPrefixes = new Set();
  const objects = [];
  let isTruncated = false;
  for (const object of all.objects) {
    const idx = object.key.slice(prefix.length).indexOf(delimiter);
    if (idx !== -1) {
      commonPrefixes.add(object.key.slice(0, prefix.length + idx + 1));
    } else if (objects.length < maxKeys) {
      objects.push(object);
    } else {
      isTruncated = true;
      break;
    }
  }
  return { objects, commonPrefixes: [...commonPrefixes].sort(), isTruncated };
};
