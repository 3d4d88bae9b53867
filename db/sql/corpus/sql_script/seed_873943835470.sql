-- Reshuffle and Distributed Group By
SELECT /*!calibrate_reshuff_dgby_rs_q1*/ WITH(leaf_pushdown=true) COUNT(1) FROM (SELECT COUNT(b.a) FROM disttable2 a STRAIGHT_JOIN primarystring2 b ON a.a=b.a GROUP BY a.b) A;
SELECT /*!calibrate_reshuff_dgby_rs_cs_q2*/ WITH(leaf_pushdown=true) COUNT(1) FROM (SELECT COUNT(b.a) FROM disttable2_cs a STRAIGHT_JOIN primarystring2 b ON a.a=b.a GROUP BY a.b) A;
SELECT /*!calibrate_reshuff_dgby_rs_cs_q3*/ WITH(leaf_pushdown=true) COUNT(1) FROM (SELECT COUNT(b.a) FROM disttable2 a STRAIGHT_JOIN primarystring2_cs b ON a.a=b.a GROUP BY a.b) A;
SELECT /*!calibrate_reshuff_dgby_cs_q4*/ WITH(leaf_pushdown=true) COUNT(1) FROM (SELECT COUNT(b.a) FROM disttable2_cs a STRAIGHT_JOIN primarystring2_cs b ON a.a=b.a GROUP BY a.b) A;
