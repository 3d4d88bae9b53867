// The checks of the hosts of a report: kernel settings, limits, processes,
// permissions, CPU, disks, filesystems, memory, swap and NUMA. Each takes
// the report and returns its results; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/check/check.h"
#include "report/collectors/database/install.h"
#include "report/schema/schema.h"
#include "report/schema/thresholds.h"

namespace report::checkers {

using Results = std::vector<check::Result>;

// Kernel memory settings.
Results maxMapCountCheck(schema::ReportReader& report);
Results minFreeKbytesCheck(schema::ReportReader& report);
Results vmOvercommitCheck(schema::ReportReader& report);
Results vmSwappinessCheck(schema::ReportReader& report);
Results transparentHugepageCheck(schema::ReportReader& report);
// The selected option of a transparent-huge-page setting file.
util::Result<std::string> parseTransparentHugepage(const std::string& text);

// Limits, network buffers and kernel versions.
Results maxOpenFilesCheck(schema::ReportReader& report);
Results networkBuffersMaxCheck(schema::ReportReader& report);
Results kernelVersionsCheck(schema::ReportReader& report);
struct Limits {
  int64_t Soft = 0;
  int64_t Hard = 0;
};
util::Result<Limits> parseLimits(const std::string& text);

// Services and processes.
Results cgroupDisabledCheck(schema::ReportReader& report);
Results chronydDisabledCheck(schema::ReportReader& report);
Results defunctProcessesCheck(schema::ReportReader& report);
Results orchestratorProcessesCheck(schema::ReportReader& report);
Results collectionErrorsCheck(schema::ReportReader& report);

// CPU.
Results cpuFeaturesCheck(schema::ReportReader& report);
Results cpuModelCheck(schema::ReportReader& report);
Results cpuFreqPolicyCheck(schema::ReportReader& report);
Results cpuHyperThreadingCheck(schema::ReportReader& report);
Results cpuIdleCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results cpuMemoryBandwidthCheck(schema::ReportReader& report);

// Disks and filesystems.
Results diskBandwidthCheck(schema::ReportReader& report);
Results diskLatencyReadCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results diskLatencyWriteCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results diskUsageCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results diskInodesUsageCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results filesystemTypeCheck(schema::ReportReader& report);
Results validateSsdCheck(schema::ReportReader& report);
Results partitionsConsistencyCheck(schema::ReportReader& report);

// NUMA.
Results numaConfigurationCheck(schema::ReportReader& report);
// The CPU and memory bindings in a node's numactl.cnf.
util::Result<std::pair<std::string, std::string>> numaBindings(const std::map<std::string, schema::FileInfo>& files,
                                                               const std::string& node_id);

// Memory and swap.
Results cgroupMemoryUsageCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results memoryCommittedCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results majorPageFaultsCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results swapUsageCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);
Results swapEnabledCheck(schema::ReportReader& report);
Results outOfMemoryCheck(schema::ReportReader& report);
// The memory controller of one process: version 0 (none), 1 or 2, and the
// path of its memory cgroup.
std::pair<int, std::string> getCGroupMemoryControllerVersionAndName(const std::map<std::string, std::string>& groups,
                                                                    const std::vector<schema::FileInfo>& files,
                                                                    const std::string& prefix);
util::Result<std::map<std::string, uint64_t>> mapCGroupFilesValuesToFileNames(
    const std::string& prefix, const std::vector<std::string>& names, const std::vector<schema::FileInfo>& files);

}  // namespace report::checkers

namespace report::checkers {

// One host's open-file results and its effective limit (-1 when unknown).
std::pair<Results, int64_t> CheckMaxOpenFilesLimit(const collectors::database::DravikdProcessesInfo& info,
                                                   const std::vector<schema::FileInfo>& files,
                                                   const std::string& host);

}  // namespace report::checkers
