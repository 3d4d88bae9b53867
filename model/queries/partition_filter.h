// The role of a partition, and a selection of partitions by role.
#pragma once

namespace traskel::model::queries {

enum PartitionFilter : int {
  FilterAny = 0,     // every partition (a selection only)
  FilterMaster = 1,  // "ROLE" is exactly "Master"
  FilterSlave = 2,   // "ROLE" is exactly "Slave"
};

}  // namespace traskel::model::queries
