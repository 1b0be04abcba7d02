// The catalogue of error texts shared with the monitoring service.
//
// Every failure the library raises, and every report a servlet sends, reads
// as one of these texts, completed where it concerns a particular object by
// appending that object's name or a system error text. Numbers 45, 73 to 90,
// 96 and 97 are unused and have no member.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

namespace zam {
namespace info {

// Serves as a named scope for constant strings. These are declarations alone; storage and wording
// live in the source file, so a changed text does not touch code that includes this header, while
// a new member needs a line in both places or its first use fails to link. Joining a detail with +
// makes a new string and leaves the catalogue as it was, so threads can read the texts at the same
// time without a lock.
class ZAMINFO_API MsgCat {
 public:
  // Deleted so that no object can be made; the members are reached through the class name, as in
  // MsgCat::MSG11.
  MsgCat() = delete;

  // Not an error text but, like SERVLET, a value for the source of a TELOException, which says
  // which side reported the failure.
  static const std::string API;
  static const std::string SERVLET;
  // Whether a detail is to be appended shows in the ending of the text, not in the member's name,
  // so look at the definition before using one: MSG1 ends in a colon and a space, MSG8 is
  // complete.
  static const std::string MSG1;
  static const std::string MSG2;
  static const std::string MSG3;
  static const std::string MSG4;
  static const std::string MSG5;
  static const std::string MSG6;
  static const std::string MSG7;
  static const std::string MSG8;
  static const std::string MSG9;
  static const std::string MSG10;
  // Shared by the two ways a properties file can fail to open in Properties: no directory set, or
  // no file that can be opened there.
  static const std::string MSG11;
  static const std::string MSG12;
  static const std::string MSG13;
  static const std::string MSG14;
  static const std::string MSG15;
  static const std::string MSG16;
  static const std::string MSG17;
  static const std::string MSG18;
  static const std::string MSG19;
  static const std::string MSG20;
  static const std::string MSG21;
  static const std::string MSG22;
  static const std::string MSG23;
  static const std::string MSG24;
  static const std::string MSG25;
  static const std::string MSG26;
  static const std::string MSG27;
  static const std::string MSG28;
  static const std::string MSG29;
  static const std::string MSG30;
  static const std::string MSG31;
  static const std::string MSG32;
  static const std::string MSG33;
  static const std::string MSG34;
  static const std::string MSG35;
  static const std::string MSG36;
  static const std::string MSG37;
  static const std::string MSG38;
  static const std::string MSG39;
  static const std::string MSG40;
  static const std::string MSG41;
  static const std::string MSG42;
  static const std::string MSG43;
  static const std::string MSG44;
  // Follows MSG44 directly: the numbers are names rather than indexes, so a text keeps its number
  // whatever is left out before it.
  static const std::string MSG46;
  static const std::string MSG47;
  static const std::string MSG48;
  static const std::string MSG49;
  static const std::string MSG50;
  static const std::string MSG51;
  static const std::string MSG52;
  static const std::string MSG53;
  static const std::string MSG54;
  static const std::string MSG55;
  static const std::string MSG56;
  static const std::string MSG57;
  static const std::string MSG58;
  static const std::string MSG59;
  static const std::string MSG60;
  static const std::string MSG61;
  static const std::string MSG62;
  // MSG37 reports a buffer size by appending the offending value; this one states the allowed
  // range instead.
  static const std::string MSG63;
  static const std::string MSG64;
  static const std::string MSG65;
  static const std::string MSG66;
  static const std::string MSG67;
  static const std::string MSG68;
  static const std::string MSG69;
  static const std::string MSG70;
  static const std::string MSG71;
  static const std::string MSG72;
  static const std::string MSG91;
  static const std::string MSG92;
  static const std::string MSG93;
  static const std::string MSG94;
  static const std::string MSG95;
  static const std::string MSG98;
  static const std::string MSG99;
  static const std::string MSG100;
  static const std::string MSG101;
  static const std::string MSG102;
  // Thrown by Properties::getProperty in the overload without a default value; the other overload
  // returns the default instead.
  static const std::string MSG103;
  static const std::string MSG104;
  static const std::string MSG105;
  static const std::string MSG106;
  static const std::string MSG107;
  static const std::string MSG108;
  static const std::string MSG109;
  static const std::string MSG110;
  static const std::string MSG111;
  static const std::string MSG112;
  static const std::string MSG113;
  static const std::string MSG114;
  static const std::string MSG115;
  static const std::string MSG116;
  static const std::string MSG117;
  static const std::string MSG118;
  static const std::string MSG119;
  static const std::string MSG120;
  static const std::string MSG121;
  static const std::string MSG122;
  static const std::string MSG123;
  static const std::string MSG124;
  static const std::string MSG125;
  static const std::string MSG126;
  static const std::string MSG127;
  static const std::string MSG128;
  static const std::string MSG129;
  static const std::string MSG130;
  static const std::string MSG131;
  static const std::string MSG132;
  static const std::string MSG133;
  static const std::string MSG134;
  static const std::string MSG135;
  static const std::string MSG136;
  static const std::string MSG137;
  static const std::string MSG138;
  static const std::string MSG139;
  static const std::string MSG140;
  static const std::string MSG141;
  static const std::string MSG142;
  static const std::string MSG143;
  static const std::string MSG144;
  // MSG135 concerns a blocked host publishing a table and takes a detail; this one refuses a
  // client's request and takes none.
  static const std::string MSG145;
  static const std::string MSG146;
  static const std::string MSG147;
  static const std::string MSG148;
  static const std::string MSG149;
  static const std::string MSG150;
  static const std::string MSG151;
  static const std::string MSG152;
  static const std::string MSG153;
};

}  // namespace info
}  // namespace zam
