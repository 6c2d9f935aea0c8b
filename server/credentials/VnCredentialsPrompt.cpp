#include "server/credentials/VnCredentialsPrompt.h"

#include <mutex>

namespace {

std::mutex g_promptLock;
VnCredentialsPrompt g_prompt;

}  // namespace

void VnSetCredentialsPrompt(VnCredentialsPrompt prompt)
{
    std::lock_guard<std::mutex> guard(g_promptLock);
    g_prompt = std::move(prompt);
}

bool VnShowCredentialsPrompt(const VnCredentialsPromptRequest& request, VnCredentialsPromptAnswer& answer)
{
    VnCredentialsPrompt prompt;
    {
        // Copied out so that a long-running dialog never blocks installing another prompt.
        std::lock_guard<std::mutex> guard(g_promptLock);
        prompt = g_prompt;
    }
    return prompt ? prompt(request, answer) : false;
}
