// Checking a model set's files before pocketsphinx reads them. pocketsphinx ends the whole process
// (exit status 1) on many faults of an acoustic model file instead of reporting them, and reads past
// the end of a model definition that is cut short, so a model that looks installed but is damaged
// would end the worker without an answer. Every file pocketsphinx would read at start is checked here
// against its format first: its size, its header, the counts the header promises, its checksum where
// it has one, the counts the files share, the offsets a file holds into itself (the language model's
// trie), and that the dictionaries use only the model's phones. So is what pocketsphinx would load
// but no training makes, which would turn every recording into garbage or silence: scores no
// probability has, a flat unigram table, a feat.params option name pocketsphinx passes over, a
// language model whose words are not the dictionary's. Only a model that passes is handed to
// pocketsphinx.
#pragma once

#include "base/result.h"
#include "platform/speech/speech_models.h"

namespace pellora::platform::speech {

// Success, or why the model cannot be used, as the end of a sentence naming the first file that
// fails ("its file \"mdef\" is empty"). Reads each file whole (the acoustic model's files, the
// dictionaries and the language model, some 35 MiB in all, one at a time) and keeps none of it but
// a hash of each dictionary word (about 1 MiB).
Status check_model_files(const ModelFiles& files);

}  // namespace pellora::platform::speech
