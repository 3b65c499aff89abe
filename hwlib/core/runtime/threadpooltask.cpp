/*
 * Hands each object's run() to the thread pool through a static function that casts the argument
 * back; a null handle means there is nothing to wait for.
 */
#include "core/runtime/threadpooltask.h"

namespace Morvak::ThreadPool {

AbstractTask::~AbstractTask()
{
    // The pool may still be using this object, so the wait precedes deletion; derived destructors
    // wait earlier, while run() and their members still exist.
    wait();
    morvak_tp_task_delete(m_task);
}

void AbstractTask::runner(void* argument)
{
    static_cast<AbstractTask*>(argument)->run();
}

void AbstractTask::start(bool withContext)
{
    if (withContext) {
        startIn(nullptr);
        return;
    }
    m_task = morvak_tp_new_task(&AbstractTask::runner, this);
    if (!m_task)
        run();
}

void AbstractTask::startIn(morvak_tp_context* context)
{
    m_task = morvak_tp_context_new_task(context, &AbstractTask::runner, this);
    if (!m_task)
        run();
}

void AbstractTask::wait()
{
    if (m_task)
        morvak_tp_wait(&m_task, 1);
}

void waitAll(const std::vector<AbstractTask*>& tasks)
{
    std::vector<morvak_tp_task*> handles;
    handles.reserve(tasks.size());
    for (AbstractTask* task : tasks)
        if (task && task->handle())
            handles.push_back(task->handle());
    if (!handles.empty())
        morvak_tp_wait(handles.data(), handles.size());
}

} // namespace Morvak::ThreadPool
