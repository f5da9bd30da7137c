#pragma once
// How the controllers tell the main window's controller that their step ended.
namespace OrvaneConverter {

class WorkflowParticipant {
 public:
  virtual ~WorkflowParticipant() = default;
};

class WorkflowStepCompletionHandlerDelegate {
 public:
  virtual ~WorkflowStepCompletionHandlerDelegate() = default;
  virtual void workflowStepCompleted(WorkflowParticipant& sender) = 0;
};

}  // namespace OrvaneConverter
