-- Rowcount: rows of every dataset table
SELECT 'primarystring2' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`primarystring2`
UNION ALL SELECT 'primarystring2_cs' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`primarystring2_cs`
UNION ALL SELECT 'foreignstring440k' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`foreignstring440k`
UNION ALL SELECT 'foreignstring440k_cs' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`foreignstring440k_cs`
UNION ALL SELECT 'disttable2' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`disttable2`
UNION ALL SELECT 'disttable2_cs' AS table_name, COUNT(1) AS rowcount FROM `calibrate`.`disttable2_cs`;
