velmora_bench(stack_job DEPS velmora_glue velmora_os)
