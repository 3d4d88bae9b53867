-- Reshuffle Joins
SELECT /*!calibrate_reshuff_rs_q1*/ COUNT(1) FROM ( SELECT b.* FROM disttable2 a STRAIGHT_JOIN primarystring2 b ON a.a=b.a) A;
SELECT /*!calibrate_reshuff_rs_cs_q2*/ COUNT(1) FROM ( SELECT b.* FROM disttable2 a STRAIGHT_JOIN primarystring2_cs b ON a.a=b.a) A;
SELECT /*!calibrate_reshuff_rs_cs_q3*/ COUNT(1) FROM ( SELECT b.* FROM disttable2_cs a STRAIGHT_JOIN primarystring2 b ON a.a=b.a) A;
SELECT /*!calibrate_reshuff_cs_q4*/ COUNT(1) FROM ( SELECT b.* FROM disttable2_cs a STRAIGHT_JOIN primarystring2_cs b ON a.a=b.a) A;
