#include "player/status.hpp"
