-- The tables DavOruv reads and writes. Safe to load again: existing tables
-- keep their rows; only the correction at the end changes one of them.
--
-- Times are seconds since 1970 (BIGINT); counters are BIGINT; figures are
-- DOUBLE. Ids of statistics rows are assigned by the server (the service
-- inserts a literal NULL id).

-- Tables the master control system keeps; the service reads them and writes
-- back only a node's session columns.

CREATE TABLE IF NOT EXISTS videro_node (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NULL,
  ip VARCHAR(255) NULL,
  unicom_ip VARCHAR(255) NULL,
  admin_port INT NULL DEFAULT 6780,
  password VARCHAR(255) NULL,
  groupid INT NULL DEFAULT 0,
  SessionID VARCHAR(255) NULL,
  auth_domain VARCHAR(512) NULL,
  zel_version VARCHAR(255) NULL,
  version_ext VARCHAR(255) NULL,
  is_close INT NULL DEFAULT 0,
  zel_LastLoginTime VARCHAR(255) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS videro_domain (
  id INT NOT NULL AUTO_INCREMENT,
  hostname VARCHAR(255) NULL,
  username VARCHAR(255) NULL,
  buy_id INT NULL DEFAULT 0,
  group_id INT NULL DEFAULT 0,
  `offset` DOUBLE NULL DEFAULT 1,
  upoffset DOUBLE NULL DEFAULT 1,
  down_begin_val INT NULL DEFAULT 0,
  up_begin_val INT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS videro_buy (
  id INT NOT NULL AUTO_INCREMENT,
  username VARCHAR(255) NULL,
  product_id INT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Node statistics: one row per node and cycle, one row per cycle for the
-- whole system.

CREATE TABLE IF NOT EXISTS realtime_list (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id INT NOT NULL DEFAULT 0,
  node_id INT NOT NULL DEFAULT 0,
  time BIGINT NOT NULL DEFAULT 0,
  StartTime BIGINT NOT NULL DEFAULT 0,
  EndTime BIGINT NOT NULL DEFAULT 0,
  CurrentUserConnections INT NOT NULL DEFAULT 0,
  CurrentUpstreamConnections INT NOT NULL DEFAULT 0,
  TotalSendKB BIGINT NOT NULL DEFAULT 0,
  TotalRecvKB BIGINT NOT NULL DEFAULT 0,
  TotalSendToResponseKB BIGINT NOT NULL DEFAULT 0,
  TotalRecvFromResponseKB BIGINT NOT NULL DEFAULT 0,
  bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  down_increase DOUBLE NOT NULL DEFAULT 0,
  up_increase DOUBLE NOT NULL DEFAULT 0,
  upstream_bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  upstream_bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  upstream_down_increase DOUBLE NOT NULL DEFAULT 0,
  upstream_up_increase DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_realtime_list_node_time (node_id, time),
  KEY idx_realtime_list_time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS realtime_list_all (
  id BIGINT NOT NULL AUTO_INCREMENT,
  time BIGINT NOT NULL DEFAULT 0,
  bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  user_down DOUBLE NOT NULL DEFAULT 0,
  user_up DOUBLE NOT NULL DEFAULT 0,
  upstream_bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  upstream_bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  upstream_down DOUBLE NOT NULL DEFAULT 0,
  upstream_up DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_realtime_list_all_time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Domain statistics: one row per domain and cycle, one row per purchase and
-- cycle. The stall watchdog reads the row with the highest id.

CREATE TABLE IF NOT EXISTS domain_stat_host_bandwidth (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id INT NOT NULL DEFAULT 0,
  buy_id INT NOT NULL DEFAULT 0,
  domain_id INT NOT NULL DEFAULT 0,
  time BIGINT NOT NULL DEFAULT 0,
  Host VARCHAR(255) NOT NULL DEFAULT '',
  down_increase DOUBLE NOT NULL DEFAULT 0,
  up_increase DOUBLE NOT NULL DEFAULT 0,
  bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  RequestCount_increase BIGINT NOT NULL DEFAULT 0,
  IpCount_increase BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_host_bandwidth_domain_time (domain_id, time),
  KEY idx_host_bandwidth_time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS domain_stat_product_bandwidth (
  id BIGINT NOT NULL AUTO_INCREMENT,
  buy_id INT NOT NULL DEFAULT 0,
  time BIGINT NOT NULL DEFAULT 0,
  down_increase DOUBLE NOT NULL DEFAULT 0,
  up_increase DOUBLE NOT NULL DEFAULT 0,
  bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  RequestCount_increase BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_product_bandwidth_buy_time (buy_id, time),
  KEY idx_product_bandwidth_time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Latest state of every host on every node, updated by (node_id, Host).
-- Host compares byte for byte, as the service tells hosts apart: a binary
-- collation without padding, so trailing blanks make another host too.

CREATE TABLE IF NOT EXISTS domain_stat_temp (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id INT NOT NULL DEFAULT 0,
  node_id INT NOT NULL DEFAULT 0,
  time BIGINT NOT NULL DEFAULT 0,
  NO INT NOT NULL DEFAULT 0,
  ProxyID INT NOT NULL DEFAULT 0,
  Host VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  Balance INT NOT NULL DEFAULT 0,
  Enable INT NOT NULL DEFAULT 0,
  StartTime BIGINT NOT NULL DEFAULT 0,
  EndTime BIGINT NOT NULL DEFAULT 0,
  RequestCount BIGINT NOT NULL DEFAULT 0,
  UploadCount BIGINT NOT NULL DEFAULT 0,
  DownloadCount BIGINT NOT NULL DEFAULT 0,
  IpCount INT NOT NULL DEFAULT 0,
  UserConnections INT NOT NULL DEFAULT 0,
  UpstreamConnections INT NOT NULL DEFAULT 0,
  bandwidth_down DOUBLE NOT NULL DEFAULT 0,
  bandwidth_up DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_domain_stat_temp_node_host (node_id, Host)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tables made by an earlier version of this file compared Host with
-- padding ('a.com' and 'a.com ' were one host); loading the file again
-- corrects the column and keeps its rows.
ALTER TABLE domain_stat_temp
  MODIFY Host VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '';
