// The checks of the hosts of a report: kernel settings, limits, processes,
// permissions, CPU, disks, filesystems, memory, swap and NUMA. Each takes
// the report and returns its results; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ops/report/check/check.h"
#include "ops/report/collectors/database/install.h"
#include "ops/report/schema/schema.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {

using Results = std::vector<check::Result>;

// Kernel memory settings.
Results MaxMapCountCheck(schema::ReportReader& report);
Results MinFreeKbytesCheck(schema::ReportReader& report);
Results VmOvercommitCheck(schema::ReportReader& report);
Results VmSwappinessCheck(schema::ReportReader& report);
Results TransparentHugepageCheck(schema::ReportReader& report);
// The selected option of a transparent-huge-page setting file.
base::core::Result<std::string> ParseTransparentHugepage(const std::string& text);

// Limits, network buffers and kernel versions.
Results MaxOpenFilesCheck(schema::ReportReader& report);
Results NetworkBuffersMaxCheck(schema::ReportReader& report);
Results KernelVersionsCheck(schema::ReportReader& report);
struct Limits {
  int64_t Soft = 0;
  int64_t Hard = 0;
};
base::core::Result<Limits> ParseLimits(const std::string& text);

// Services and processes.
Results CgroupDisabledCheck(schema::ReportReader& report);
Results ChronydDisabledCheck(schema::ReportReader& report);
Results DefunctProcessesCheck(schema::ReportReader& report);
Results OrchestratorProcessesCheck(schema::ReportReader& report);
Results CollectionErrorsCheck(schema::ReportReader& report);

// CPU.
Results CpuFeaturesCheck(schema::ReportReader& report);
Results CpuModelCheck(schema::ReportReader& report);
Results CpuFreqPolicyCheck(schema::ReportReader& report);
Results CpuHyperThreadingCheck(schema::ReportReader& report);
Results CpuIdleCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results CpuMemoryBandwidthCheck(schema::ReportReader& report);

// Disks and filesystems.
Results DiskBandwidthCheck(schema::ReportReader& report);
Results DiskLatencyReadCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results DiskLatencyWriteCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results DiskUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results DiskInodesUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results FilesystemTypeCheck(schema::ReportReader& report);
Results ValidateSsdCheck(schema::ReportReader& report);
Results PartitionsConsistencyCheck(schema::ReportReader& report);

// NUMA.
Results NumaConfigurationCheck(schema::ReportReader& report);
// The CPU and memory bindings in a node's numactl.cnf.
base::core::Result<std::pair<std::string, std::string>> NumaBindings(
    const std::map<std::string, schema::FileInfo>& files, const std::string& node_id);

// Memory and swap.
Results CgroupMemoryUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results MemoryCommittedCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results MajorPageFaultsCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results SwapUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);
Results SwapEnabledCheck(schema::ReportReader& report);
Results OutOfMemoryCheck(schema::ReportReader& report);
// The memory controller of one process: version 0 (none), 1 or 2, and the
// path of its memory cgroup.
std::pair<int, std::string> GetCGroupMemoryControllerVersionAndName(const std::map<std::string, std::string>& groups,
                                                                    const std::vector<schema::FileInfo>& files,
                                                                    const std::string& prefix);
base::core::Result<std::map<std::string, uint64_t>> MapCGroupFilesValuesToFileNames(
    const std::string& prefix, const std::vector<std::string>& names, const std::vector<schema::FileInfo>& files);

}  // namespace traskel::ops::report::checkers

namespace traskel::ops::report::checkers {

// One host's open-file results and its effective limit (-1 when unknown).
std::pair<Results, int64_t> CheckMaxOpenFilesLimit(const collectors::database::DravikdProcessesInfo& info,
                                                   const std::vector<schema::FileInfo>& files,
                                                   const std::string& host);

}  // namespace traskel::ops::report::checkers
