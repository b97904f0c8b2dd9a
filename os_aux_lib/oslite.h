// Threads, semaphores, sleeps and clocks: the thin portability layer every
// engine task and the player's background threads are built on.
#ifndef OS_AUX_OSLITE_H
#define OS_AUX_OSLITE_H

#include <stdint.h>

typedef uint32_t U32;

typedef struct os_task_s* OS_Task_t;
typedef struct os_sem_s* OS_Semaphore_t;
typedef void* (*OS_TaskFunc_t)(void*);

#define OS_WAIT_FOREVER 0xFFFFFFFFu
#define OS_PRIORITY_CLASS_REALTIME 0x100

// Semaphore used as a mutex: count 1, maximum 100.
OS_Semaphore_t OS_AllocSemaphore(void);
int OS_WaitSemaphore(OS_Semaphore_t sem);
int OS_SetSemaphore(OS_Semaphore_t sem);
int OS_DeleteSemaphore(OS_Semaphore_t sem);

// Signal: a counting semaphore with count 0 and maximum 100 that accumulates
// wake-ups, used with a semaphore-mutex in the condition-wait pattern.
OS_Semaphore_t OS_AllocSignal(void);
int OS_SetSignal(OS_Semaphore_t signal);
int OS_WaitSignal(OS_Semaphore_t signal, OS_Semaphore_t lock, U32 Time);
int OS_DeleteSignal(OS_Semaphore_t signal);

OS_Task_t OS_TaskCreate(U32 StackSize, const char* TaskName, OS_TaskFunc_t func, int Priority, void* Param);
int OS_TaskCreate2(U32 StackSize, const char* TaskName, OS_TaskFunc_t func, int Priority, void* Param);
int OS_TaskWait(OS_Task_t task, U32 TimeOut);
void OS_TaskDelete(OS_Task_t task);

void OS_MSleep(unsigned ms);
void OS_MicroSleep(uint64_t us);

// Milliseconds of a monotonic clock since the process started.
unsigned OS_GetKHClock(void);
// Microseconds since 1970-01-01 00:00 UTC.
uint64_t OS_GetMHClock(void);

int OS_SetPriortyClass(int cls);

#endif
