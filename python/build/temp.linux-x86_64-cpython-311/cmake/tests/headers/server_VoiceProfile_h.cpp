#include "server/VoiceProfile.h"
