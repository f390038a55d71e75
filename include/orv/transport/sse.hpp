#pragma once

// PLACEHOLDER: replaced by the event-stream framer.
