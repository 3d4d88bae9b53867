-- Set Up Tables: the calibration dataset's database and tables
/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;
/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;
/*!40101 SET NAMES utf8 */;
/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;
/*!40103 SET TIME_ZONE='+00:00' */;
/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;
/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;
/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;
/*!40111 SET @OLD_SQL_NOTES=@@SQL_NOTES, SQL_NOTES=0 */;

DROP DATABASE IF EXISTS calibrate;
CREATE DATABASE IF NOT EXISTS calibrate PARTITIONS {{PARTITION_COUNT}};

DROP TABLE IF EXISTS `calibrate`.`disttable2`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8 */;
CREATE TABLE `calibrate`.`disttable2` (
  `a` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci DEFAULT NULL,
  `b` bigint(10) NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (`b`)
) AUTO_INCREMENT=6605941;
/*!40101 SET character_set_client = @saved_cs_client */;

DROP TABLE IF EXISTS `calibrate`.`disttable2_cs`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8 */;
CREATE TABLE `calibrate`.`disttable2_cs` (
  `a` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci DEFAULT NULL,
  `b` bigint(10) NOT NULL AUTO_INCREMENT,
  KEY `b` (`b`) /*!90619 USING CLUSTERED COLUMNSTORE */,
  /*!90618 SHARD */ KEY `b_2` (`b`)
) AUTO_INCREMENT=6605941;
/*!40101 SET character_set_client = @saved_cs_client */;

DROP TABLE IF EXISTS `calibrate`.`foreignstring440k`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8 */;
CREATE TABLE `calibrate`.`foreignstring440k` (
  `a` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `id` bigint(20) DEFAULT NULL,
  `col_date` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  /*!90618 SHARD */ KEY `a` (`a`)
);
/*!40101 SET character_set_client = @saved_cs_client */;

DROP TABLE IF EXISTS `calibrate`.`foreignstring440k_cs`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8 */;
CREATE TABLE `calibrate`.`foreignstring440k_cs` (
  `a` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `id` bigint(20) DEFAULT NULL,
  `col_date` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  /*!90618 SHARD */ KEY `a` (`a`),
  KEY `a_2` (`a`) /*!90619 USING CLUSTERED COLUMNSTORE */
);
/*!40101 SET character_set_client = @saved_cs_client */;

DROP TABLE IF EXISTS `calibrate`.`primarystring2`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8 */;
CREATE TABLE `calibrate`.`primarystring2` (
  `a` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `id` bigint(20) DEFAULT NULL,
  PRIMARY KEY (`a`)
);
/*!40101 SET character_set_client = @saved_cs_client */;

DROP TABLE IF EXISTS `calibrate`.`primarystring2_cs`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8 */;
CREATE TABLE `calibrate`.`primarystring2_cs` (
  `a` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `id` bigint(20) DEFAULT NULL,
  KEY `a` (`a`) /*!90619 USING CLUSTERED COLUMNSTORE */,
  /*!90618 SHARD */ KEY `a_2` (`a`)
);
/*!40101 SET character_set_client = @saved_cs_client */;

/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;
/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;
/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;
/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;
/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;
/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;
/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;
/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;
