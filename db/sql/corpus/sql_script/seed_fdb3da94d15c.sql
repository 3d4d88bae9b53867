-- Analyze Tables: statistics for the query planner
ANALYZE TABLE calibrate.disttable2;
ANALYZE TABLE calibrate.disttable2_cs;
ANALYZE TABLE calibrate.foreignstring440k;
ANALYZE TABLE calibrate.foreignstring440k_cs;
ANALYZE TABLE calibrate.primarystring2_cs columns a ENABLE;
ANALYZE TABLE calibrate.primarystring2 columns a ENABLE;
