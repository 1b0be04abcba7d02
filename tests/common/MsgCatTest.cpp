#include <zaminfo/common/MsgCat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using zam::info::MsgCat;

namespace {

struct Entry {
  const char* name;
  const std::string* member;
  const char* text;
};

// The catalogue as the monitoring service words it, trailing and doubled
// blanks included.
const Entry kCatalogue[] = {
    {"API", &MsgCat::API, "API"},
    {"SERVLET", &MsgCat::SERVLET, "Servlet"},
    {"MSG1", &MsgCat::MSG1, "Unrecognised Servlet Path: "},
    {"MSG2", &MsgCat::MSG2, "Invalid tableName: "},
    {"MSG3", &MsgCat::MSG3, "Cannot translate tableId/columnName pair: "},
    {"MSG4", &MsgCat::MSG4, "Cannot find tableName/columnName in the Schema DB: "},
    {"MSG5", &MsgCat::MSG5, "Cannot get table info for tableId: "},
    {"MSG6", &MsgCat::MSG6, "Invalid parameter: "},
    {"MSG7", &MsgCat::MSG7, "Cannot connect to servlet: "},
    {"MSG8", &MsgCat::MSG8, "No xml returned"},
    {"MSG9", &MsgCat::MSG9, "Cannot register CircularBufferProducer for table: "},
    {"MSG10", &MsgCat::MSG10, "Invalid flag: "},
    {"MSG11", &MsgCat::MSG11, "Cannot find or open properties file: "},
    {"MSG12", &MsgCat::MSG12, "Error setting Buffer Size: "},
    {"MSG13", &MsgCat::MSG13, "Nothing there to pop for consumerId: "},
    {"MSG14", &MsgCat::MSG14, "Unsupported column type: "},
    {"MSG15", &MsgCat::MSG15, "Cannot register producer: "},
    {"MSG16", &MsgCat::MSG16, "Cannot get fixed columns: "},
    {"MSG17", &MsgCat::MSG17, "Invalid query: "},
    {"MSG18", &MsgCat::MSG18, "Cannot get producer connection for: "},
    {"MSG19", &MsgCat::MSG19, "Invalid tuple: "},
    {"MSG20", &MsgCat::MSG20, "Cannot get producer info for producerURL/producerId: "},
    {"MSG21", &MsgCat::MSG21, "Invalid minRetentionPeriod: "},
    {"MSG22", &MsgCat::MSG22, "Cannot query with NOT"},
    {"MSG23", &MsgCat::MSG23, "Joins are not yet supported unless you specify the producer manually"},
    {"MSG24", &MsgCat::MSG24, "Cannot create database: "},
    {"MSG25", &MsgCat::MSG25, "Cannot drop database: "},
    {"MSG26", &MsgCat::MSG26, "Non-integer parameter: "},
    {"MSG27", &MsgCat::MSG27, "Exception in ConsumerThread for table: "},
    {"MSG28", &MsgCat::MSG28, "Non-Integer parameter producerId: "},
    {"MSG29", &MsgCat::MSG29, "Joins are not supported: "},
    {"MSG30", &MsgCat::MSG30, "Not an insert statement: "},
    {"MSG31", &MsgCat::MSG31, "Not a delete statement: "},
    {"MSG32", &MsgCat::MSG32, "Cannot declareTable: "},
    {"MSG33", &MsgCat::MSG33, "Cannot undeclareTable: "},
    {"MSG34", &MsgCat::MSG34, "Cannot create DataBaseProducer for rdbms/user: "},
    {"MSG35", &MsgCat::MSG35, "Cannot connect to RDBMS: "},
    {"MSG36", &MsgCat::MSG36, "Cannot execute query: "},
    {"MSG37", &MsgCat::MSG37, "Invalid buffer size: "},
    {"MSG38", &MsgCat::MSG38, "Failed to modify expiration time: "},
    {"MSG39", &MsgCat::MSG39, "Failed to tidy Registry DataBase"},
    {"MSG40", &MsgCat::MSG40, "Cannot add producer connection"},
    {"MSG41", &MsgCat::MSG41, "Table not known in database: "},
    {"MSG42", &MsgCat::MSG42, "Object has been closed: "},
    {"MSG43", &MsgCat::MSG43, "Table hasn't been declared: "},
    {"MSG44", &MsgCat::MSG44, "Servlet not accessible, API has been closed"},
    {"MSG46", &MsgCat::MSG46, "Non-long parameter: "},
    {"MSG47", &MsgCat::MSG47, "APIBase has been disconnected"},
    {"MSG48", &MsgCat::MSG48, "APIBase is already connected"},
    {"MSG49", &MsgCat::MSG49, "This functionality hasn't been implemented"},
    {"MSG50", &MsgCat::MSG50, "Cannot set maxBufferSize < 1"},
    {"MSG51", &MsgCat::MSG51, "Couldn't execute Prevayler Command: "},
    {"MSG52", &MsgCat::MSG52, "Prevayler couldn't recover previous state: "},
    {"MSG53", &MsgCat::MSG53, "Tuple check failure -> unknown column name defined on insert. "},
    {"MSG54", &MsgCat::MSG54, "Consumer tried to start() while previous start() operation is still executing"},
    {"MSG55", &MsgCat::MSG55, "Unknown Query Type"},
    {"MSG56", &MsgCat::MSG56, "No ResultSets available to pop"},
    {"MSG57", &MsgCat::MSG57, "StreamingProducer could not identify Consumer"},
    {"MSG58", &MsgCat::MSG58, "Duplicated start(), Consumer cannot resend a start() unless abort() is called OR the start() has finished"},
    {"MSG59", &MsgCat::MSG59, "Invalid abort(), Consumer should call start() before calling abort()"},
    {"MSG60", &MsgCat::MSG60, "Failed to execute Registry SQL statement"},
    {"MSG61", &MsgCat::MSG61, "Invalid or empty Body for POST request"},
    {"MSG62", &MsgCat::MSG62, "Missing checksum"},
    {"MSG63", &MsgCat::MSG63, "Invalid buffer size, value must be >= 0"},
    {"MSG64", &MsgCat::MSG64, "Invalid date or time: "},
    {"MSG65", &MsgCat::MSG65, "Invalid termination interval: "},
    {"MSG66", &MsgCat::MSG66, "Invalid count size, value must be > 0"},
    {"MSG67", &MsgCat::MSG67, "Invalid timeout value, value must be >= 0"},
    {"MSG68", &MsgCat::MSG68, "Undefined environment variable: "},
    {"MSG69", &MsgCat::MSG69, "Cannot locate property: "},
    {"MSG70", &MsgCat::MSG70, "Error occured while parsing property file: "},
    {"MSG71", &MsgCat::MSG71, "Error occured while using db connection: "},
    {"MSG72", &MsgCat::MSG72, "Error occured while accessing registry database: "},
    {"MSG91", &MsgCat::MSG91, "sendCommand(): Failed to send command to new registry servlet"},
    {"MSG92", &MsgCat::MSG92, "Registry(): Failed to find fastest response Registry"},
    {"MSG93", &MsgCat::MSG93, "Registry.sendCommand(): Failed to find fastest response Registry"},
    {"MSG94", &MsgCat::MSG94, "Unable to read-in $TELO_PROPS/regisryconfig.xml"},
    {"MSG95", &MsgCat::MSG95, "No Registry URL's found in $TELO_PROPS/registryconfig.xml"},
    {"MSG98", &MsgCat::MSG98, "Failed to re-register producer with a 'new' registry"},
    {"MSG99", &MsgCat::MSG99, "Failed to re-register consumer with a 'new' registry"},
    {"MSG100", &MsgCat::MSG100, "Result Set 'status' != OK"},
    {"MSG101", &MsgCat::MSG101, "Null TimeInterval"},
    {"MSG102", &MsgCat::MSG102, "Invalid parameter className"},
    {"MSG103", &MsgCat::MSG103, "Invalid parameter propertyName"},
    {"MSG104", &MsgCat::MSG104, "Couldn't declare table! Object might have been disconnected or closed"},
    {"MSG105", &MsgCat::MSG105, "No servlet URL specified"},
    {"MSG106", &MsgCat::MSG106, "Cannot call pop methods before start"},
    {"MSG107", &MsgCat::MSG107, "Cleanable's database table isn't consistent with the global schema: "},
    {"MSG108", &MsgCat::MSG108, "GRRP heartbeat has arrived too late: producer dropped from registry: "},
    {"MSG109", &MsgCat::MSG109, "Producer buffer is full up, or not enough memory.  Unable to insert any more tuples. "},
    {"MSG110", &MsgCat::MSG110, "InputStream has been closed"},
    {"MSG111", &MsgCat::MSG111, "Unrecognised Response"},
    {"MSG112", &MsgCat::MSG112, "Invalid key value - value is less than 1"},
    {"MSG113", &MsgCat::MSG113, "Invalid key value - value is larger than list size"},
    {"MSG114", &MsgCat::MSG114, "Sorry, no Archivers are available to answer your query"},
    {"MSG115", &MsgCat::MSG115, "Cannot start streaming, request has been duplicated previously"},
    {"MSG116", &MsgCat::MSG116, "Cannot translate hostname while trying to connect to servlet: "},
    {"MSG117", &MsgCat::MSG117, "Cannot open socket whilst trying to connect to servlet: "},
    {"MSG118", &MsgCat::MSG118, "Cannot open connection to servlet: "},
    {"MSG119", &MsgCat::MSG119, "Bad proxy cache: "},
    {"MSG120", &MsgCat::MSG120, "HTML returned instead of XML.  This usually means either there is a problem with the proxy cache, e.g. it is unable to find the TELO server; or an unhandled exception in the TELO servlet.  The title of the HTML document is: "},
    {"MSG121", &MsgCat::MSG121, "Error while parsing predicate: "},
    {"MSG122", &MsgCat::MSG122, "MeasurementDate and MeasurementTime must be declared NOT NULL"},
    {"MSG123", &MsgCat::MSG123, "Given table definition does not match definition in Schema for table: "},
    {"MSG124", &MsgCat::MSG124, "Only MeasurementDate and MeasurementTime can be declared NOT NULL without being in the PRIMARY KEY"},
    {"MSG125", &MsgCat::MSG125, "Cannot create table, at least one column must be defined to hold a PRIMARY KEY"},
    {"MSG126", &MsgCat::MSG126, "Error parsing create table statement "},
    {"MSG127", &MsgCat::MSG127, "Incorrect number of columns on INSERT.  Both MeasurementTime & MeasurementDate must be set or neither."},
    {"MSG128", &MsgCat::MSG128, "Found duplicated record"},
    {"MSG129", &MsgCat::MSG129, "Function unexpectedly returned a null pointer "},
    {"MSG130", &MsgCat::MSG130, "SSL Connect failed"},
    {"MSG131", &MsgCat::MSG131, "Column count doesn't match value count: "},
    {"MSG132", &MsgCat::MSG132, "Write failed"},
    {"MSG133", &MsgCat::MSG133, "Read failed"},
    {"MSG134", &MsgCat::MSG134, "parameter can't be parsed as a double: "},
    {"MSG135", &MsgCat::MSG135, "cannot publish table in registry, hostname is currently being blocked: "},
    {"MSG136", &MsgCat::MSG136, "could not find producerTableId in the Registry, its likely the Producer no longer exists"},
    {"MSG137", &MsgCat::MSG137, "unable to open stream: "},
    {"MSG138", &MsgCat::MSG138, "unable to find URL of sending registry"},
    {"MSG139", &MsgCat::MSG139, "received unexpected error while parsing xml message: "},
    {"MSG140", &MsgCat::MSG140, "unable to find valid replica type object"},
    {"MSG141", &MsgCat::MSG141, "received xml message is empty."},
    {"MSG142", &MsgCat::MSG142, "error constructing checksum: "},
    {"MSG143", &MsgCat::MSG143, "encountered parsing error while interpreting xml message: "},
    {"MSG144", &MsgCat::MSG144, "unable to locate valid origin"},
    {"MSG145", &MsgCat::MSG145, "cannot service request, client hostname is currently being blocked"},
    {"MSG146", &MsgCat::MSG146, "found multiple registry URL's in $TELO_PROPS/registryconfig.xml, only one should be defined"},
    {"MSG147", &MsgCat::MSG147, "producer isn't registered"},
    {"MSG148", &MsgCat::MSG148, "StreamRequest not recognised"},
    {"MSG149", &MsgCat::MSG149, "Termination Interval is too large: "},
    {"MSG150", &MsgCat::MSG150, "Duplicate (case-insensitive) column name found: "},
    {"MSG151", &MsgCat::MSG151, "Measurement date can only have type DATE"},
    {"MSG152", &MsgCat::MSG152, "Measurement time can only have type TIME"},
    {"MSG153", &MsgCat::MSG153, "If MeasurementDate and MeasurementTime are specified, then they must both be specified and as the last two columns in the CREATE TABLE"},
};


// Detects a static member MSG<n> without naming it outright, so that the
// unused numbers can be checked for absence while compiling.
#define ZAM_ASSERT_NO_MSG(N)                                                       \
  template <typename T>                                                            \
  constexpr auto hasMSG##N(int) -> decltype(static_cast<void>(&T::MSG##N), true) { \
    return true;                                                                   \
  }                                                                                \
  template <typename T>                                                            \
  constexpr bool hasMSG##N(long) {                                                 \
    return false;                                                                  \
  }                                                                                \
  static_assert(!hasMSG##N<MsgCat>(0), "MSG" #N " must not exist")

ZAM_ASSERT_NO_MSG(45);
ZAM_ASSERT_NO_MSG(73);
ZAM_ASSERT_NO_MSG(74);
ZAM_ASSERT_NO_MSG(75);
ZAM_ASSERT_NO_MSG(76);
ZAM_ASSERT_NO_MSG(77);
ZAM_ASSERT_NO_MSG(78);
ZAM_ASSERT_NO_MSG(79);
ZAM_ASSERT_NO_MSG(80);
ZAM_ASSERT_NO_MSG(81);
ZAM_ASSERT_NO_MSG(82);
ZAM_ASSERT_NO_MSG(83);
ZAM_ASSERT_NO_MSG(84);
ZAM_ASSERT_NO_MSG(85);
ZAM_ASSERT_NO_MSG(86);
ZAM_ASSERT_NO_MSG(87);
ZAM_ASSERT_NO_MSG(88);
ZAM_ASSERT_NO_MSG(89);
ZAM_ASSERT_NO_MSG(90);
ZAM_ASSERT_NO_MSG(96);
ZAM_ASSERT_NO_MSG(97);

// The detector itself works: it sees a member that exists.
template <typename T>
constexpr auto hasMSG44(int) -> decltype(static_cast<void>(&T::MSG44), true) {
  return true;
}
template <typename T>
constexpr bool hasMSG44(long) {
  return false;
}
static_assert(hasMSG44<MsgCat>(0), "the detector must see MSG44");

}  // namespace

TEST(MsgCatTest, EveryEntryReadsExactlyAsTheServiceWordsIt) {
  for (const Entry& e : kCatalogue) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.text, *e.member);
  }
}

TEST(MsgCatTest, HoldsTwoSourceWordsAnd132DistinctMessages) {
  std::set<const std::string*> members;
  int messages = 0;
  for (const Entry& e : kCatalogue) {
    members.insert(e.member);
    if (std::string(e.name).rfind("MSG", 0) == 0) ++messages;
  }
  EXPECT_EQ(132, messages);
  EXPECT_EQ(134u, members.size());
  EXPECT_EQ("Servlet", MsgCat::SERVLET);
  EXPECT_EQ("API", MsgCat::API);
}
