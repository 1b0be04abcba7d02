/*
 * Fills the shared error texts as constant strings at load time, ahead of ordinary static objects,
 * whose constructors can therefore use them; as destruction runs in reverse, the texts also
 * outlast those objects. No formatting is done here: a caller joins a detail to a text and passes
 * the result to an exception, as Properties does with MSG11 and MSG103. The ending of a text is
 * thus part of its contract with the callers. A definition needs its declaration in the class, and
 * the priority mark to be filled early.
 */
#include <zaminfo/common/MsgCat.h>

namespace zam {
namespace info {

// Filled ahead of every other static object of the program (priority 101),
// so that static initialisers in other translation units can read them.
#define ZAM_MSG __attribute__((init_priority(101)))

// This and SERVLET are source names rather than failure texts: they suit the source argument of
// TELOException and take no detail after them.
const std::string MsgCat::API ZAM_MSG = "API";
const std::string MsgCat::SERVLET ZAM_MSG = "Servlet";
// The closing colon and space belong to the text, so a caller appends the value with nothing
// between: MSG1 + "/x" gives "Unrecognised Servlet Path: /x".
const std::string MsgCat::MSG1 ZAM_MSG = "Unrecognised Servlet Path: ";
const std::string MsgCat::MSG2 ZAM_MSG = "Invalid tableName: ";
const std::string MsgCat::MSG3 ZAM_MSG = "Cannot translate tableId/columnName pair: ";
const std::string MsgCat::MSG4 ZAM_MSG = "Cannot find tableName/columnName in the Schema DB: ";
const std::string MsgCat::MSG5 ZAM_MSG = "Cannot get table info for tableId: ";
const std::string MsgCat::MSG6 ZAM_MSG = "Invalid parameter: ";
const std::string MsgCat::MSG7 ZAM_MSG = "Cannot connect to servlet: ";
// Complete without a detail: there is no trailing separator, so a value appended directly would
// run into the last word.
const std::string MsgCat::MSG8 ZAM_MSG = "No xml returned";
const std::string MsgCat::MSG9 ZAM_MSG = "Cannot register CircularBufferProducer for table: ";
const std::string MsgCat::MSG10 ZAM_MSG = "Invalid flag: ";
// Properties raises this in two cases that the detail tells apart. When no TELO_PROPS directory is
// found it appends the bare name, such as "telo"; when the file cannot be opened it appends the
// full path, "/etc/telo.props" for a directory of /etc.
const std::string MsgCat::MSG11 ZAM_MSG = "Cannot find or open properties file: ";
const std::string MsgCat::MSG12 ZAM_MSG = "Error setting Buffer Size: ";
const std::string MsgCat::MSG13 ZAM_MSG = "Nothing there to pop for consumerId: ";
const std::string MsgCat::MSG14 ZAM_MSG = "Unsupported column type: ";
const std::string MsgCat::MSG15 ZAM_MSG = "Cannot register producer: ";
const std::string MsgCat::MSG16 ZAM_MSG = "Cannot get fixed columns: ";
const std::string MsgCat::MSG17 ZAM_MSG = "Invalid query: ";
const std::string MsgCat::MSG18 ZAM_MSG = "Cannot get producer connection for: ";
const std::string MsgCat::MSG19 ZAM_MSG = "Invalid tuple: ";
const std::string MsgCat::MSG20 ZAM_MSG = "Cannot get producer info for producerURL/producerId: ";
const std::string MsgCat::MSG21 ZAM_MSG = "Invalid minRetentionPeriod: ";
const std::string MsgCat::MSG22 ZAM_MSG = "Cannot query with NOT";
const std::string MsgCat::MSG23 ZAM_MSG = "Joins are not yet supported unless you specify the producer manually";
const std::string MsgCat::MSG24 ZAM_MSG = "Cannot create database: ";
const std::string MsgCat::MSG25 ZAM_MSG = "Cannot drop database: ";
const std::string MsgCat::MSG26 ZAM_MSG = "Non-integer parameter: ";
const std::string MsgCat::MSG27 ZAM_MSG = "Exception in ConsumerThread for table: ";
const std::string MsgCat::MSG28 ZAM_MSG = "Non-Integer parameter producerId: ";
const std::string MsgCat::MSG29 ZAM_MSG = "Joins are not supported: ";
const std::string MsgCat::MSG30 ZAM_MSG = "Not an insert statement: ";
const std::string MsgCat::MSG31 ZAM_MSG = "Not a delete statement: ";
const std::string MsgCat::MSG32 ZAM_MSG = "Cannot declareTable: ";
const std::string MsgCat::MSG33 ZAM_MSG = "Cannot undeclareTable: ";
const std::string MsgCat::MSG34 ZAM_MSG = "Cannot create DataBaseProducer for rdbms/user: ";
const std::string MsgCat::MSG35 ZAM_MSG = "Cannot connect to RDBMS: ";
const std::string MsgCat::MSG36 ZAM_MSG = "Cannot execute query: ";
const std::string MsgCat::MSG37 ZAM_MSG = "Invalid buffer size: ";
const std::string MsgCat::MSG38 ZAM_MSG = "Failed to modify expiration time: ";
const std::string MsgCat::MSG39 ZAM_MSG = "Failed to tidy Registry DataBase";
const std::string MsgCat::MSG40 ZAM_MSG = "Cannot add producer connection";
const std::string MsgCat::MSG41 ZAM_MSG = "Table not known in database: ";
const std::string MsgCat::MSG42 ZAM_MSG = "Object has been closed: ";
const std::string MsgCat::MSG43 ZAM_MSG = "Table hasn't been declared: ";
const std::string MsgCat::MSG44 ZAM_MSG = "Servlet not accessible, API has been closed";
// Same shape as MSG26, for a value expected to be a long instead of an integer.
const std::string MsgCat::MSG46 ZAM_MSG = "Non-long parameter: ";
const std::string MsgCat::MSG47 ZAM_MSG = "APIBase has been disconnected";
const std::string MsgCat::MSG48 ZAM_MSG = "APIBase is already connected";
const std::string MsgCat::MSG49 ZAM_MSG = "This functionality hasn't been implemented";
// The limit is spelled out in the text and not computed, so a check that raises this must use the
// same bound: by this wording 1 is accepted and 0 refused.
const std::string MsgCat::MSG50 ZAM_MSG = "Cannot set maxBufferSize < 1";
const std::string MsgCat::MSG51 ZAM_MSG = "Couldn't execute Prevayler Command: ";
const std::string MsgCat::MSG52 ZAM_MSG = "Prevayler couldn't recover previous state: ";
// Ends with a full stop and a space, so an appended detail reads as a sentence of its own, not as
// the object of a label.
const std::string MsgCat::MSG53 ZAM_MSG = "Tuple check failure -> unknown column name defined on insert. ";
const std::string MsgCat::MSG54 ZAM_MSG = "Consumer tried to start() while previous start() operation is still executing";
const std::string MsgCat::MSG55 ZAM_MSG = "Unknown Query Type";
const std::string MsgCat::MSG56 ZAM_MSG = "No ResultSets available to pop";
const std::string MsgCat::MSG57 ZAM_MSG = "StreamingProducer could not identify Consumer";
// Together with MSG59 this gives the call order for a consumer: start() first, abort() after it,
// and a second start() once abort() was called or the first has finished.
const std::string MsgCat::MSG58 ZAM_MSG = "Duplicated start(), Consumer cannot resend a start() unless abort() is called OR the start() has finished";
const std::string MsgCat::MSG59 ZAM_MSG = "Invalid abort(), Consumer should call start() before calling abort()";
const std::string MsgCat::MSG60 ZAM_MSG = "Failed to execute Registry SQL statement";
const std::string MsgCat::MSG61 ZAM_MSG = "Invalid or empty Body for POST request";
const std::string MsgCat::MSG62 ZAM_MSG = "Missing checksum";
// Zero is within range here and for the timeout of MSG67, while the count of MSG66 starts at 1.
// MSG50 refuses zero as well, but for a maximum buffer size.
const std::string MsgCat::MSG63 ZAM_MSG = "Invalid buffer size, value must be >= 0";
const std::string MsgCat::MSG64 ZAM_MSG = "Invalid date or time: ";
const std::string MsgCat::MSG65 ZAM_MSG = "Invalid termination interval: ";
const std::string MsgCat::MSG66 ZAM_MSG = "Invalid count size, value must be > 0";
const std::string MsgCat::MSG67 ZAM_MSG = "Invalid timeout value, value must be >= 0";
const std::string MsgCat::MSG68 ZAM_MSG = "Undefined environment variable: ";
const std::string MsgCat::MSG69 ZAM_MSG = "Cannot locate property: ";
const std::string MsgCat::MSG70 ZAM_MSG = "Error occured while parsing property file: ";
const std::string MsgCat::MSG71 ZAM_MSG = "Error occured while using db connection: ";
const std::string MsgCat::MSG72 ZAM_MSG = "Error occured while accessing registry database: ";
// This text and the next two begin with the operation that failed. MSG92 and MSG93 are otherwise
// worded alike, so the prefix is what tells them apart in a log.
const std::string MsgCat::MSG91 ZAM_MSG = "sendCommand(): Failed to send command to new registry servlet";
const std::string MsgCat::MSG92 ZAM_MSG = "Registry(): Failed to find fastest response Registry";
const std::string MsgCat::MSG93 ZAM_MSG = "Registry.sendCommand(): Failed to find fastest response Registry";
const std::string MsgCat::MSG94 ZAM_MSG = "Unable to read-in $TELO_PROPS/regisryconfig.xml";
// Covers a configuration with no registry URL at all; MSG146 is its counterpart for more than one,
// so by these two texts exactly one URL is expected. $TELO_PROPS stays in the message as written,
// since nothing here expands it.
const std::string MsgCat::MSG95 ZAM_MSG = "No Registry URL's found in $TELO_PROPS/registryconfig.xml";
const std::string MsgCat::MSG98 ZAM_MSG = "Failed to re-register producer with a 'new' registry";
const std::string MsgCat::MSG99 ZAM_MSG = "Failed to re-register consumer with a 'new' registry";
const std::string MsgCat::MSG100 ZAM_MSG = "Result Set 'status' != OK";
const std::string MsgCat::MSG101 ZAM_MSG = "Null TimeInterval";
const std::string MsgCat::MSG102 ZAM_MSG = "Invalid parameter className";
// Has no trailing space or colon: Properties::getProperty puts a space before the key itself, so a
// missing "timeout" reads "Invalid parameter propertyName timeout". A separator added here would
// appear in addition to that one.
const std::string MsgCat::MSG103 ZAM_MSG = "Invalid parameter propertyName";
const std::string MsgCat::MSG104 ZAM_MSG = "Couldn't declare table! Object might have been disconnected or closed";
const std::string MsgCat::MSG105 ZAM_MSG = "No servlet URL specified";
const std::string MsgCat::MSG106 ZAM_MSG = "Cannot call pop methods before start";
const std::string MsgCat::MSG107 ZAM_MSG = "Cleanable's database table isn't consistent with the global schema: ";
const std::string MsgCat::MSG108 ZAM_MSG = "GRRP heartbeat has arrived too late: producer dropped from registry: ";
const std::string MsgCat::MSG109 ZAM_MSG = "Producer buffer is full up, or not enough memory.  Unable to insert any more tuples. ";
const std::string MsgCat::MSG110 ZAM_MSG = "InputStream has been closed";
const std::string MsgCat::MSG111 ZAM_MSG = "Unrecognised Response";
// With MSG113 this bounds a key to 1 up to the list size, both included: for a list of 5, key 0
// falls under this text, key 6 under MSG113 and key 5 under neither.
const std::string MsgCat::MSG112 ZAM_MSG = "Invalid key value - value is less than 1";
const std::string MsgCat::MSG113 ZAM_MSG = "Invalid key value - value is larger than list size";
const std::string MsgCat::MSG114 ZAM_MSG = "Sorry, no Archivers are available to answer your query";
const std::string MsgCat::MSG115 ZAM_MSG = "Cannot start streaming, request has been duplicated previously";
const std::string MsgCat::MSG116 ZAM_MSG = "Cannot translate hostname while trying to connect to servlet: ";
const std::string MsgCat::MSG117 ZAM_MSG = "Cannot open socket whilst trying to connect to servlet: ";
const std::string MsgCat::MSG118 ZAM_MSG = "Cannot open connection to servlet: ";
const std::string MsgCat::MSG119 ZAM_MSG = "Bad proxy cache: ";
const std::string MsgCat::MSG120 ZAM_MSG = "HTML returned instead of XML.  This usually means either there is a problem with the proxy cache, e.g. it is unable to find the TELO server; or an unhandled exception in the TELO servlet.  The title of the HTML document is: ";
const std::string MsgCat::MSG121 ZAM_MSG = "Error while parsing predicate: ";
const std::string MsgCat::MSG122 ZAM_MSG = "MeasurementDate and MeasurementTime must be declared NOT NULL";
const std::string MsgCat::MSG123 ZAM_MSG = "Given table definition does not match definition in Schema for table: ";
// Read with MSG122: the two measurement columns must be NOT NULL, and another column may be so
// just when it belongs to the primary key.
const std::string MsgCat::MSG124 ZAM_MSG = "Only MeasurementDate and MeasurementTime can be declared NOT NULL without being in the PRIMARY KEY";
const std::string MsgCat::MSG125 ZAM_MSG = "Cannot create table, at least one column must be defined to hold a PRIMARY KEY";
const std::string MsgCat::MSG126 ZAM_MSG = "Error parsing create table statement ";
const std::string MsgCat::MSG127 ZAM_MSG = "Incorrect number of columns on INSERT.  Both MeasurementTime & MeasurementDate must be set or neither.";
const std::string MsgCat::MSG128 ZAM_MSG = "Found duplicated record";
const std::string MsgCat::MSG129 ZAM_MSG = "Function unexpectedly returned a null pointer ";
const std::string MsgCat::MSG130 ZAM_MSG = "SSL Connect failed";
const std::string MsgCat::MSG131 ZAM_MSG = "Column count doesn't match value count: ";
const std::string MsgCat::MSG132 ZAM_MSG = "Write failed";
const std::string MsgCat::MSG133 ZAM_MSG = "Read failed";
const std::string MsgCat::MSG134 ZAM_MSG = "parameter can't be parsed as a double: ";
const std::string MsgCat::MSG135 ZAM_MSG = "cannot publish table in registry, hostname is currently being blocked: ";
const std::string MsgCat::MSG136 ZAM_MSG = "could not find producerTableId in the Registry, its likely the Producer no longer exists";
const std::string MsgCat::MSG137 ZAM_MSG = "unable to open stream: ";
const std::string MsgCat::MSG138 ZAM_MSG = "unable to find URL of sending registry";
const std::string MsgCat::MSG139 ZAM_MSG = "received unexpected error while parsing xml message: ";
const std::string MsgCat::MSG140 ZAM_MSG = "unable to find valid replica type object";
const std::string MsgCat::MSG141 ZAM_MSG = "received xml message is empty.";
const std::string MsgCat::MSG142 ZAM_MSG = "error constructing checksum: ";
const std::string MsgCat::MSG143 ZAM_MSG = "encountered parsing error while interpreting xml message: ";
const std::string MsgCat::MSG144 ZAM_MSG = "unable to locate valid origin";
const std::string MsgCat::MSG145 ZAM_MSG = "cannot service request, client hostname is currently being blocked";
const std::string MsgCat::MSG146 ZAM_MSG = "found multiple registry URL's in $TELO_PROPS/registryconfig.xml, only one should be defined";
const std::string MsgCat::MSG147 ZAM_MSG = "producer isn't registered";
const std::string MsgCat::MSG148 ZAM_MSG = "StreamRequest not recognised";
const std::string MsgCat::MSG149 ZAM_MSG = "Termination Interval is too large: ";
const std::string MsgCat::MSG150 ZAM_MSG = "Duplicate (case-insensitive) column name found: ";
const std::string MsgCat::MSG151 ZAM_MSG = "Measurement date can only have type DATE";
const std::string MsgCat::MSG152 ZAM_MSG = "Measurement time can only have type TIME";
// Position matters as well as presence: the columns site, MeasurementDate, MeasurementTime fit the
// rule, while MeasurementDate, site, MeasurementTime break it.
const std::string MsgCat::MSG153 ZAM_MSG = "If MeasurementDate and MeasurementTime are specified, then they must both be specified and as the last two columns in the CREATE TABLE";

#undef ZAM_MSG

}  // namespace info
}  // namespace zam
