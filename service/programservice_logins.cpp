/*
 * Loads the saved accounts from the users file and writes them back, skipping an empty list.
 */
#include "service/programservice.h"

void ProgramService::loadLocalUsers()
{
    m_localUsers = LocalUser::readFile(m_paths.usersFile);
}

void ProgramService::saveLocalUsers()
{
    if (m_localUsers.isEmpty())
        return;
    LocalUser::writeFile(m_paths.usersFile, m_localUsers);
}
