;; Passive data copied in with memory.init and dropped, memory.copy and memory.fill, and a
;; passive element segment put into a table with table.init.
(module
  (memory (export "memory") 1)
  (table 1 funcref)
  (data $greeting "hello")
  (func $alloc (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (elem $functions func $alloc)
  (func (export "run") (param i32 i32 i32) (result i32)
    (memory.init $greeting (i32.const 0) (i32.const 0) (i32.const 5))
    (data.drop $greeting)
    (memory.copy (i32.const 8) (i32.const 0) (i32.const 5))
    (memory.fill (i32.const 16) (i32.const 0) (i32.const 4))
    (table.init $functions (i32.const 0) (i32.const 0) (i32.const 1))
    (elem.drop $functions)
    (i32.load8_u (i32.const 8))))
