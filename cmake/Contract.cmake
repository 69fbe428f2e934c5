# What the programs and the extension must agree on, from the one file that
# holds it (extension/contract.json): written into
# ${CMAKE_BINARY_DIR}/generated/contract/Contract.h, which qav_rules (and every
# target that links it) finds on its include path.
set(QAV_CONTRACT ${CMAKE_SOURCE_DIR}/extension/contract.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QAV_CONTRACT})
file(READ ${QAV_CONTRACT} QAV_CONTRACT_JSON)
foreach(item "CHROMIUM_ID;chromium;id" "FIREFOX_ID;firefox;id" "HOST_NAME;host" "DESCRIPTION;description"
             "HEADER_MAIN;request;headers;main" "HEADER_QUEUE;request;headers;queue"
             "HEADER_EXPLORER;request;headers;explorer" "LINE_BREAK;request;lineBreak"
             "TAG_FIREFOX;request;cookieTags;firefox" "TAG_CHROMIUM;request;cookieTags;chromium")
  list(POP_FRONT item name)
  string(JSON value GET "${QAV_CONTRACT_JSON}" ${item})
  # Each goes into a C++ string literal as it is.
  if(value MATCHES "[\"\\]" OR NOT value MATCHES "^[ -~]+$")
    message(FATAL_ERROR "contract.json: ${item} must be printable ASCII without quotes or backslashes")
  endif()
  set(QAV_${name} "${value}")
endforeach()
string(JSON count LENGTH "${QAV_CONTRACT_JSON}" request lookAlikes)
math(EXPR last "${count} - 1")
set(QAV_LOOK_ALIKES "")
foreach(i RANGE ${last})
  string(JSON original MEMBER "${QAV_CONTRACT_JSON}" request lookAlikes ${i})
  string(JSON standIn GET "${QAV_CONTRACT_JSON}" request lookAlikes ${original})
  string(APPEND QAV_LOOK_ALIKES "    {0x${original}, 0x${standIn}},\n")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/Contract.h.in ${CMAKE_BINARY_DIR}/generated/contract/Contract.h @ONLY)
