-- Local Joins
SELECT /*!calibrate_lj_rs_q1*/ COUNT(1) FROM foreignstring440k STRAIGHT_JOIN primarystring2 WITH(table_convert_subSELECT=true) ON primarystring2.a=foreignstring440k.a;
SELECT /*!calibrate_lj_rs_cs_q2*/ COUNT(1) FROM foreignstring440k_cs STRAIGHT_JOIN primarystring2 WITH(table_convert_subSELECT=true) ON primarystring2.a=foreignstring440k_cs.a;
SELECT /*!calibrate_lj_rs_cs_q3*/ COUNT(1) FROM foreignstring440k STRAIGHT_JOIN primarystring2_cs WITH(table_convert_subSELECT=true) ON primarystring2_cs.a=foreignstring440k.a;
SELECT /*!calibrate_lj_cs_q4*/ COUNT(1) FROM foreignstring440k_cs STRAIGHT_JOIN primarystring2_cs WITH(table_convert_subSELECT=true) ON primarystring2_cs.a=foreignstring440k_cs.a;
