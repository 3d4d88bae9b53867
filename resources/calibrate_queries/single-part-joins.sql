-- Single Part Join and Filter
SELECT /*!calibrate_spj_rs_q1*/ COUNT(1) FROM foreignstring440k STRAIGHT_JOIN primarystring2 ON primarystring2.a=foreignstring440k.a AND primarystring2.a = 'A1000027';
SELECT /*!calibrate_spj_rs_cs_q2*/ COUNT(1) FROM foreignstring440k_cs STRAIGHT_JOIN primarystring2 ON primarystring2.a=foreignstring440k_cs.a AND primarystring2.a = 'A1000027';
SELECT /*!calibrate_spj_rs_cs_q3*/ COUNT(1) FROM foreignstring440k STRAIGHT_JOIN primarystring2_cs ON primarystring2_cs.a=foreignstring440k.a AND primarystring2_cs.a = 'A1000027';
SELECT /*!calibrate_spj_cs_q4*/ COUNT(1) FROM foreignstring440k_cs STRAIGHT_JOIN primarystring2_cs ON primarystring2_cs.a=foreignstring440k_cs.a AND primarystring2_cs.a = 'A1000027';
