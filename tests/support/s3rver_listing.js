// Preloaded into s3rver (node -r): its file store walks no directory that
// lies more than one delimiter below the listed prefix, so a level that
// holds only deeper levels ("b1/" of b1/db.backup/BACKUP_COMPLETE) is never
// listed, where S3 lists it. The walk here descends everywhere; the store
// still keeps only the keys under the prefix and after the marker, and folds
// deeper ones into their level.
'use strict';
const utils = require('s3rver/lib/utils');
const walk = utils.walk;
utils.walk = function* walkEverything(dir) {
  yield* walk(dir);
};
