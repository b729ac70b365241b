; Velmora language file: English. UTF-8.
; [Messages] holds the texts the program shows in boxes and labels; the other
; sections set the design texts of one window each, as Component.Property=Text
; (no component: the window itself). Items of a list are separated by "||".

[Messages]
MS_Processing=Creating PDF...
MS_Opening=Opening...
MS_Info=Notice
MS_Error=Error
MS_Ver=Version %1
MS_SelImage=Add pictures
MS_SaveAs=Save as
MS_Total=The list holds %1 pictures,
MS_Tip1=Click "Add pictures" or "Open folder" to add pictures.
MS_Tip2=Click "Start conversion" to make the listed pictures into a PDF file.
MS_Tip4=Choose picture files first, then convert.
MS_Tip5=An error occurred while saving the file.
MS_Tip6=The pictures in the list will be removed. Are you sure?
MS_Tip7=The selected pictures will be removed. Are you sure?
MS_Tip8=The margin is too large, please change it.
MS_Custom=Custom
MS_FirstPic=Size of the first picture

[FrmVelmora]
Caption=Velmora
BtnSysMinSize.Hint=Minimise
BtnSysClose.Hint=Close
LabelLanguage.Caption=Language
BtnOpenFiles.Caption=Add pictures
BtnOpenFolder.Caption=Open folder
BtnConvert.Caption=Start conversion
BtnHelp.Caption=Help
LabelImage.Caption=Picture files
LabelPDF.Caption=PDF file
LabelPaper.Caption=Paper:
LabelLandscape.Caption=Landscape
LabelScale.Caption=Scale %:
LabelWidth.Caption=Width:
LabelHeight.Caption=Height:
LabelMargin.Caption=Margin:
LabelCM.Caption=cm
LabelPos.Caption=Position on the paper:
ComboBoxPos.Items=Top left||Top centre||Top right||Middle left||Centre||Middle right||Bottom left||Bottom centre||Bottom right
BtnPrev.Caption=Preview
Labelcompress.Caption=Compression:
ComboBoxCop.Items=UNCOMPRESSED||RLE||G4FAX (black & white)||G3FAX2D (black & white)||JPEG||LZW
LabelQuality.Caption=Quality:
LabelTitle.Caption=Title:
LabelAuthor.Caption=Author:
LabelSubject.Caption=Subject:
LabelKeywords.Caption=Keywords:
PM_Prev.Caption=Preview
PM_SelAll.Caption=Select all
PM_SelBack.Caption=Invert selection
PM_SelNone.Caption=Select none
PM_DelSel.Caption=Remove the selected pictures from the list
PM_DelAll.Caption=Empty the list
PM_Pro.Caption=Properties
PM_Ocr.Caption=Searchable text (OCR)

[FrmPreview]
Caption=Preview
LabelFile.Caption=File name
LabelIndex.Caption=Image index
LabelSize.Caption=Size
BtnOk.Caption=OK
BtnSysClose.Hint=Close

[FrmPreviewPDF]
Caption=PDF preview
BtnOk.Caption=OK
BtnSysClose.Hint=Close

[FrmProperties]
Caption=Properties
LabelPathName.Caption=Location:
LabelFileSize.Caption=Size:
LabelBytes.Caption=bytes
LabelPictureSize.Caption=Picture:
LabelFormat.Caption=Format:
LabelFileName.Caption=Name:
LabelModified.Caption=Modified:
LabelFrames.Caption=Frames:
LabelResolution.Caption=Resolution:
BtnOK.Caption=OK
