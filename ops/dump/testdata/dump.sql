-- Users

GRANT SELECT ON *.* TO 'app'@'%';

-- Roles

CREATE ROLE 'reader';
GRANT SELECT ON zeta.* TO ROLE 'reader';

-- Groups

-- Resource pools

ALTER USER 'app'@'%' SET DEFAULT RESOURCE POOL = `default_pool`;

-- Database `al``pha`

CREATE DATABASE `al``pha` WITH ASYNC DURABILITY SYNC REPLICATION;

--
-- Objects for database `al``pha`
--

USE `al``pha`;

-- View `v1`

CREATE VIEW `v1` AS SELECT 1;

-- Procedures for database `al``pha`

-- Functions for database `al``pha`

-- Aggregates for database `al``pha`

-- Pipelines for database `al``pha`

-- Database `zeta`

CREATE DATABASE `zeta` WITH ASYNC DURABILITY SYNC REPLICATION;

--
-- Objects for database `zeta`
--

USE `zeta`;

-- Table `t1`

CREATE TABLE `t1` (a INT);

-- Procedures for database `zeta`

DELIMITER //
CREATE PROCEDURE `p1`() AS BEGIN END//
DELIMITER ;

-- Functions for database `zeta`

-- Aggregates for database `zeta`

-- Pipelines for database `zeta`

