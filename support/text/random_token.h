#pragma once
// Secrets both programs make: a version 4 UUID text from the system's random
// source. Throws when the source fails, since no safe secret can be made then.
#include <string>

namespace vostrek::text {

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lowercase.
std::string random_uuid_v4();

}  // namespace vostrek::text
